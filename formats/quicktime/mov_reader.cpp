// The ProRes RAW clip reader: native access through the first track's sample tables, or, when
// those cannot be used, ffmpeg decoding the clip into raw RGGB samples on a pipe.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <new>

#include "base/diag.h"
#include "base/files.h"
#include "codecs/prores_raw.h"
#include "formats/quicktime/quicktime.h"

namespace {

// A 'moov' above this is not a movie we can hold; its tables for a million frames take ~12 MiB.
constexpr size_t kMaxMoovBytes = size_t(256) << 20;

int64_t open_file_size(std::FILE* file) {
  struct stat info {};
  return ::fstat(::fileno(file), &info) == 0 ? int64_t(info.st_size) : -1;
}

// moov/trak/mdia/minf/stbl, each the first inside the previous; prints the first one missing.
bool find_sample_table(std::span<const uint8_t> moov, MovAtom atom, MovAtom* stbl) {
  static constexpr struct {
    uint32_t type;
    const char* missing;
  } kChain[] = {{mov_fourcc("trak"), "mov_reader: trak not found\n"},
                {mov_fourcc("mdia"), "mov_reader: mdia not found\n"},
                {mov_fourcc("minf"), "mov_reader: minf not found\n"},
                {mov_fourcc("stbl"), "mov_reader: stbl not found\n"}};
  for (const auto& step : kChain) {
    if (!find_child(moov, atom, step.type, &atom)) {
      base::diag("%s", step.missing);
      return false;
    }
  }
  *stbl = atom;
  return true;
}

// Frames that run past the end of the file cannot be read natively; checking here also bounds
// the frame buffer by the file's size.
bool frames_inside(const MovSampleTable& table, uint64_t file_size) {
  for (size_t i = 0; i < table.frame_sizes.size(); ++i) {
    if (table.frame_offsets[i] > file_size || table.frame_sizes[i] > file_size - table.frame_offsets[i]) return false;
  }
  return true;
}

int open_native(MovReaderState* state, const char* path) {
  state->file = std::fopen(path, "rbe");  // close-on-exec: tool children must not inherit it
  if (!state->file) {
    base::diag("mov_reader: fopen failed: %s\n", path);
    return -1;
  }
  const int64_t file_size = open_file_size(state->file);
  base::diag("mov_reader: file size = %lld bytes\n", static_cast<long long>(file_size));
  std::vector<uint8_t> moov;
  MovAtom moov_atom, stbl;
  MovSampleTable table;
  if (file_size < 0 || !mov_read_moov(state->file, uint64_t(file_size), kMaxMoovBytes, moov, &moov_atom)) {
    base::diag("mov_reader: moov atom not found\n");
    return -1;
  }
  if (!find_sample_table(moov, moov_atom, &stbl) || mov_parse_sample_table(moov, stbl, &table) != 0 ||
      !frames_inside(table, uint64_t(file_size))) {
    return -1;
  }
  state->width = table.width;
  state->height = table.height;
  state->frame_count = int32_t(table.frame_sizes.size());
  state->frame_buffer_capacity = *std::max_element(table.frame_sizes.begin(), table.frame_sizes.end());
  state->frame_buffer.resize(state->frame_buffer_capacity);
  state->frame_sizes = std::move(table.frame_sizes);
  state->frame_offsets = std::move(table.frame_offsets);
  state->next_frame = 0;
  base::diag("mov_reader: native open %s — %dx%d, %d frames (max frame %u bytes)\n", path, state->width, state->height,
             state->frame_count, state->frame_buffer_capacity);
  return 0;
}

int open_ffmpeg(MovReaderState* state, const char* path) {
  base::diag("mov_reader: native open failed, falling back to FFmpeg\n");
  if (mov_probe_dimensions(path, &state->width, &state->height) != 0) {
    base::diag("mov_reader: failed to probe dimensions from %s\n", path);
    return -1;
  }
  state->frame_count = mov_probe_frame_count(path);
  if (state->frame_count <= 0) {
    base::diag("mov_reader: failed to probe frame count from %s\n", path);
    return -1;
  }
  base::diag("mov_reader: %s — %dx%d, %d frames (FFmpeg pipe)\n", path, state->width, state->height,
             state->frame_count);
  if (!state->pipe.start({"ffmpeg", "-v", "error", "-i", base::path_argument(path), "-f", "rawvideo", "-pix_fmt",
                          "bayer_rggb16le", "pipe:1"})) {
    base::diag("mov_reader: failed to open ffmpeg pipe\n");
    return -1;
  }
  state->next_frame = 0;
  return 0;
}

int read_native(MovReaderState* state, uint16_t* destination) {
  const size_t index = size_t(state->next_frame);
  const uint32_t size = state->frame_sizes[index];
  size_t got = 0;
  if (::fseeko(state->file, off_t(state->frame_offsets[index]), SEEK_SET) == 0) {
    got = std::fread(state->frame_buffer.data(), 1, size, state->file);
  }
  if (got != size) {
    base::diag("mov_reader: native short read at frame %d (got %zu of %u)\n", state->next_frame, got, size);
    return -1;
  }
  // The decoder prints its own line; a frame it rejects is never delivered.
  if (prores_raw_dec(state->frame_buffer.data(), size, destination, state->width, state->height) != 0) return -1;
  ++state->next_frame;
  return 0;
}

int read_piped(MovReaderState* state, uint16_t* destination) {
  const size_t wanted = size_t(state->width) * size_t(state->height) * 2;
  const size_t got = std::fread(destination, 1, wanted, state->pipe.stream());
  if (got == 0) return -1;  // the clip ended at a frame boundary
  if (got != wanted) {
    base::diag("mov_reader: short read at frame %d (got %zu of %zu bytes)\n", state->next_frame, got, wanted);
    return -1;
  }
  ++state->next_frame;
  return 0;
}

// Where the first frame of the movie's first track starts, or -1; silent.
[[nodiscard]] int64_t first_frame_offset(const char* path) {
  std::FILE* file = std::fopen(path, "rbe");
  if (file == nullptr) return -1;
  std::vector<uint8_t> moov;
  MovAtom root;
  bool read = false;
  try {
    const int64_t size = open_file_size(file);
    read = size >= 0 && mov_read_moov(file, uint64_t(size), kMaxMoovBytes, moov, &root);
  } catch (const std::bad_alloc&) {
    read = false;
  }
  std::fclose(file);
  if (!read) return -1;
  MovAtom atom = root;
  for (const uint32_t type : {mov_fourcc("trak"), mov_fourcc("mdia"), mov_fourcc("minf"), mov_fourcc("stbl")})
    if (!find_child(moov, atom, type, &atom)) return -1;
  MovSampleTable table;
  if (mov_parse_sample_table(moov, atom, &table) != 0 || table.frame_offsets.front() > uint64_t(INT64_MAX)) return -1;
  return int64_t(table.frame_offsets.front());
}

}  // namespace

int set_frame_header_from_mov(const char* path) {
  if (path == nullptr) return -1;
  const int64_t offset = first_frame_offset(path);
  if (offset < 0) return -1;
  std::array<uint8_t, kProresRawFrameHeaderBytes> header;
  if (base::read_at(path, uint64_t(offset), header) != int64_t(header.size())) return -1;
  if (prores_raw_set_frame_header(header.data(), header.size()) != 0) {
    base::diag("mov_reader: first frame of %s is not prrf\n", path);
    return -1;
  }
  base::diag("mov_reader: copied the frame header template from %s (first frame at offset %lld)\n", path,
             static_cast<long long>(offset));
  return 0;
}

int mov_reader_open(MovReaderState* state, const char* path) {
  if (!state || !path) return -1;
  mov_reader_close(state);
  try {
    state->path = path;
    if (open_native(state, path) == 0) return 0;
    mov_reader_close(state);
    state->path = path;
    if (open_ffmpeg(state, path) == 0) return 0;
  } catch (const std::bad_alloc&) {
    // The tables and the frame buffer are bounded by the file, but the file may be huge.
  }
  mov_reader_close(state);
  return -1;
}

int mov_reader_read_frame(MovReaderState* state, uint16_t* destination) {
  if (!state || !destination) return -1;
  if (state->file) return state->next_frame < state->frame_count ? read_native(state, destination) : -1;
  if (state->pipe.stream()) return read_piped(state, destination);
  return -1;
}

int mov_clip_open(MovReaderState* state, const char* path) {
  if (mov_reader_open(state, path) != 0) return -1;
  // Natively read frames are ProRes RAW, whose tiles each take a few bytes: the largest frame
  // bounds the size the movie can claim. (Piped frames come at the size FFmpeg decodes.)
  if (state->file && state->frame_buffer_capacity < prores_raw_min_frame_bytes(state->width, state->height)) {
    base::diag("mov_reader: frames of at most %u bytes cannot hold the %dx%d frame the movie declares\n",
               state->frame_buffer_capacity, state->width, state->height);
    mov_reader_close(state);
    return -1;
  }
  return 0;
}

int mov_reader_skip_frame(MovReaderState* state) {
  if (!state || !state->file || state->next_frame >= state->frame_count) return -1;
  ++state->next_frame;
  return 0;
}

void mov_reader_close(MovReaderState* state) {
  if (!state) return;
  state->pipe.close();
  if (state->file) std::fclose(state->file);
  state->file = nullptr;
  state->frame_sizes = {};
  state->frame_offsets = {};
  state->frame_buffer = {};
  state->frame_buffer_capacity = 0;
  state->width = state->height = state->frame_count = state->next_frame = 0;
  state->path.clear();
}
