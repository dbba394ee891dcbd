// A directory of DNG files as a clip: the files in natural order, one frame each.
#include <algorithm>
#include <cstdio>

#include "base/diag.h"
#include "base/files.h"
#include "formats/clip_adaptor.h"
#include "formats/dng/cfa_phase.h"
#include "formats/dng/dng.h"
#include "formats/tiff/tiff_ifd.h"

namespace {

// The sequence's directory: the path itself, or the part of a file path before its last '/'.
bool sequence_directory(const std::string& path, std::string& directory) {
  // A path that is not a directory is taken as a file of the sequence without checking that it
  // exists.
  if (base::path_kind(path) == base::PathKind::directory) {
    directory = path;
    return true;
  }
  // "/clips/a/x.dng" gives "/clips/a". A slash at index 0 keeps "/", since cutting before it would
  // leave an empty string. A bare file name has no slash and is refused.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  directory = slash == 0 ? "/" : path.substr(0, slash);
  return true;
}

// The format is compared before the cast because it alone tells what the reader's state points to.
// Callers treat null as "not a DNG sequence".
DngSequenceState* dng_state(const ClipReader* reader) {
  return reader && reader->format == dng_sequence ? static_cast<DngSequenceState*>(reader->state) : nullptr;
}

bool first_file(const char* path, std::string& file) { return dng_first_file(path, file) == 0; }

int probe_dimensions(const char* path, int* width, int* height) {
  std::string file;
  DngImageInfo info;
  if (!first_file(path, file) || dng_parse(file.c_str(), &info) != 0) return -1;
  *width = info.width;
  *height = info.height;
  return 0;
}

int probe_frame_count(const char* path) {
  std::string directory;
  std::vector<std::string> files;
  // The null test comes first because a std::string cannot be built from a null pointer.
  if (!path || !sequence_directory(path, directory) || list_dng_files(directory.c_str(), files) != 0) return -1;
  return int(files.size());
}

int probe_wb(const char* path, float* r_over_g, float* b_over_g) {
  std::string file;
  DngImageInfo info;
  if (!first_file(path, file) || dng_parse(file.c_str(), &info) != 0) return -1;
  // The ratios invert the neutral: (0.5, 1, 0.8) gives 2.0 and 1.25. Writing the test as !(n > 0)
  // also turns away NaN, which n <= 0 would let through.
  const float* n = info.as_shot_neutral;
  if (!info.as_shot_neutral_present || !(n[0] > 0 && n[1] > 0 && n[2] > 0)) return -1;
  *r_over_g = n[1] / n[0];
  *b_over_g = n[1] / n[2];
  return 0;
}

int probe_camera(const char* path, ClipCamera* camera) {
  std::string file;
  DngImageInfo info;
  if (!first_file(path, file) || dng_parse(file.c_str(), &info) != 0) return -1;
  // The parser cuts Make and Model to kMaxCameraName, so both fit with their terminator.
  static_assert(sizeof camera->make > dng_internal::kMaxCameraName);
  // string::copy writes no terminator, so the text ends at the zeros the caller's arrays already
  // hold.
  info.make.copy(camera->make, sizeof camera->make - 1);
  info.model.copy(camera->model, sizeof camera->model - 1);
  camera->iso = info.iso;
  return 0;
}

// The sequence's folder, or a DNG file in it: writing there replaces a frame of the clip.
bool would_overwrite(const char* path, const char* output) {
  std::string directory;
  if (!sequence_directory(path, directory)) return false;
  if (base::same_place(output, directory)) return true;
  const std::string target = output;
  const size_t slash = target.rfind('/');
  // A bare output name lies in the current directory, so its parent is "." here, while
  // sequence_directory refuses such a path.
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  // The name alone decides, whether or not the file exists: a new DNG in this directory would be
  // listed as a frame too.
  return is_dng_file_name(name) && base::same_place(parent, directory);
}

}  // namespace

const ClipFormatEntry dng_clip_entry = {dng_sequence,
                                        ClipAdaptor<DngSequenceState, dng_sequence_open, dng_sequence_read_frame,
                                                    dng_sequence_close, dng_sequence_skip_frame>::open,
                                        probe_dimensions,
                                        probe_frame_count,
                                        probe_wb,
                                        probe_camera,
                                        would_overwrite};

int dng_first_file(const char* path, std::string& file) {
  std::string directory;
  std::vector<std::string> files;
  if (!path || !sequence_directory(path, directory) || list_dng_files(directory.c_str(), files) != 0) return -1;
  // front() has an element to return, since list_dng_files fails rather than give an empty list.
  file = files.front();
  return 0;
}

bool is_dng_file_name(const std::string& name) {
  // The size test must precede name[0]. Refusing a leading dot drops hidden files and a file
  // called just ".dng".
  return name.size() >= 4 && name[0] != '.' && base::ends_with_nocase(name, ".dng");
}

std::string dng_sequence_file_name(int index) {
  // Index 7 gives "frame_000007.dng". Indices above 999999 simply grow wider, and even the longest
  // int fits the buffer.
  char name[32];
  std::snprintf(name, sizeof name, "frame_%06d.dng", index);
  return name;
}

// The output is cleared first, so it is empty after any failure. A directory without DNG files
// counts as a failure, which lets callers use the first element.
int list_dng_files(const char* directory, std::vector<std::string>& files) {
  files.clear();
  std::vector<std::string> names;
  if (!directory || !base::list_directory(directory, names)) return -1;
  std::vector<std::string> kept;
  for (auto& name : names) {
    if (is_dng_file_name(name)) kept.push_back(std::move(name));
  }
  if (kept.empty()) return -1;
  // Bare names are sorted before the directory is joined on, and the sort makes frame numbers
  // independent of the order in which the directory is listed.
  std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    const int order = base::natural_compare(a.c_str(), b.c_str());
    return order != 0 ? order < 0 : a < b;  // numeric ties fall back to bytes so the order is total
  });
  files.reserve(kept.size());
  for (const auto& name : kept) files.push_back(base::path_join(directory, name));
  return 0;
}

// Each failure resets the state to its defaults, so no half-filled sequence is left behind. On
// success the first file's geometry, depth and levels stand for the whole clip.
int dng_sequence_open(DngSequenceState* state, const char* path) {
  if (!state || !path) return -1;
  *state = DngSequenceState{};
  if (!sequence_directory(path, state->directory) || list_dng_files(state->directory.c_str(), state->files) != 0) {
    base::diag("dng_reader: no DNG files in %s\n", path);
    *state = DngSequenceState{};
    return -1;
  }
  state->file_count = int(state->files.size());
  state->frame_count = state->file_count;
  // The first file sizes every frame of the job, so what it declares must be there.
  const std::string& first = state->files.front();
  // The file is read into the scratch buffer that frame reads also receive. Both this reference
  // and `first` point into the state, so they must not be used after a reset below.
  std::vector<uint8_t>& bytes = state->scratch.file;
  DngImageInfo info;
  if (!base::read_file(first, bytes) || dng_parse_bytes(bytes.data(), bytes.size(), &info) != 0) {
    base::diag("dng_reader: failed to parse first DNG: %s\n", first.c_str());
    *state = DngSequenceState{};
    return -1;
  }
  // Parsing covers only what the file declares; this compares the declared extent with the bytes
  // actually read.
  if (dng_check_extent(info, bytes, first.c_str()) != 0) {
    *state = DngSequenceState{};
    return -1;
  }
  state->width = info.width;
  state->height = info.height;
  state->bits_per_sample = info.bits_per_sample;
  state->compression = info.compression;
  state->cfa = info.cfa;
  state->black_level = info.black_level;
  state->white_level = info.white_level;
  std::copy(std::begin(info.site_black), std::end(info.site_black), state->site_black);
  state->next_frame = 0;
  base::diag("dng_reader: opened %d frames, %dx%d, %d-bit, compression=%d, CFA=%d, BL=%d WL=%d\n", state->frame_count,
             state->width, state->height, state->bits_per_sample, state->compression, state->cfa, state->black_level,
             state->white_level);
  if (!info.tiles.empty()) {
    base::diag("dng_reader: tile layout %dx%d, %d tiles\n", info.tile_width, info.tile_length, int(info.tiles.size()));
  }
  return 0;
}

int dng_sequence_read_frame(DngSequenceState* state, uint16_t* destination) {
  if (!state || state->next_frame >= state->frame_count) return -1;
  // next_frame moves only after a successful read, so calling again after a failure tries the same
  // file. The end of the clip returns -1 as well.
  const std::string& file = state->files[size_t(state->next_frame)];
  // The first file's size, depth and CFA are handed over as what this frame is expected to have.
  if (dng_read_image_with(file.c_str(), destination, state->width, state->height, state->bits_per_sample, state->cfa,
                          state->scratch) != 0) {
    return -1;
  }
  ++state->next_frame;
  return 0;
}

// Skipping never opens the file, so a missing or damaged frame can be stepped over.
int dng_sequence_skip_frame(DngSequenceState* state) {
  if (!state || state->next_frame >= state->frame_count) return -1;
  ++state->next_frame;
  return 0;
}

void dng_sequence_close(DngSequenceState* state) {
  if (!state) return;
  state->files.clear();
  state->file_count = 0;
  // With the count at zero, later reads and skips return -1 whatever next_frame holds. Size and
  // levels keep their values.
  state->frame_count = 0;
  // Assigning a fresh object lets go of the buffers' memory, which clearing them would keep.
  state->scratch = DngScratch{};
}

int clip_dng_info(const ClipReader* reader, int* bits_per_sample, int* cfa_pattern, const char** first) {
  const DngSequenceState* state = dng_state(reader);
  if (!state) return -1;
  if (bits_per_sample) *bits_per_sample = state->bits_per_sample;
  if (cfa_pattern) *cfa_pattern = state->cfa;
  // The pointer belongs to the state's file list and is valid only until the sequence is closed or
  // reopened.
  if (first) *first = state->files.empty() ? nullptr : state->files.front().c_str();
  return 0;
}

int clip_levels(const ClipReader* reader, ClipBlackWhite* levels) {
  const DngSequenceState* state = dng_state(reader);
  if (!state || !levels) return -1;
  // Clamping keeps the shift below within 0 to 15. For 12 bits the scale is 16, so black 256
  // becomes 4096 and white 4095 becomes 65520, not 65535.
  const int bits = std::clamp(state->bits_per_sample, 1, 16);
  const float scale = float(1 << (16 - bits));
  // Delivered site (x, y) holds the file's site (x + dx, y + dy).
  const dng_internal::CfaPhase phase(state->cfa);
  for (size_t sy = 0; sy < 2; ++sy)
    for (size_t sx = 0; sx < 2; ++sx) {
      // site_black is a 2x2 table, row by row. With dx = 1 and dy = 0, delivered site (0, 0) takes
      // entry 1 and site (1, 0) wraps round to entry 0.
      const float file = state->site_black[2 * ((sy + phase.dy) % 2) + (sx + phase.dx) % 2];
      levels->file_black[2 * sy + sx] = file;
      levels->black[2 * sy + sx] = std::min(65535.0f, file * scale);
    }
  levels->file_white = float(state->white_level);
  levels->white = std::min(65535.0f, float(state->white_level) * scale);
  levels->bits = bits;
  return 0;
}

const char* clip_frame_file(const ClipReader* reader, int index) {
  const DngSequenceState* state = dng_state(reader);
  // The index counts from the start of the clip, independent of next_frame. After a close the list
  // is empty, so every index gives null.
  if (!state || index < 0 || size_t(index) >= state->files.size()) return nullptr;
  return state->files[size_t(index)].c_str();
}
