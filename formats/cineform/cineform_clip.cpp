// The CineForm clip reader: the first video track whose sample description is "CFHD", its
// sample tables (several samples per chunk allowed), frames read by index and decoded whole.
#include "formats/cineform/cineform_clip.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "base/byte_reader.h"
#include "base/diag.h"
#include "base/files.h"
#include "base/parallel.h"

namespace {

// Opens a movie once, turns its sample tables into one offset and one size per frame, then serves
// frames in order through a cursor, next_frame. Opening finds the track, checks each frame against
// the file size, reads frame 0 as a trial and creates the decoder; a failure at any step closes
// the state again. Each read loads one compressed frame into a shared buffer, decodes it and moves
// the cursor only on success. cfhd_read_bayer decodes straight into the caller's memory, while
// cfhd_read_rgb goes through state->decoded and then scales to 16 bits. The clip_ functions at the
// end bind all this to a ClipReader.
constexpr size_t kMaxMoovBytes = size_t(256) << 20;
// Caps the sample count and the chunk count alike, which bounds the tables and lets frame_count
// fit an int32_t.
constexpr uint32_t kMaxFrames = 1000000;

// The atom's offsets count from the start of `bytes`, so it must have been found in that same
// buffer. Limiting the reader to the atom's body keeps a table read from running on into the next
// atom.
base::ByteReader atom_body(std::span<const uint8_t> bytes, const MovAtom& atom) {
  const base::ByteReader all(bytes, base::ByteOrder::big);
  return all.sub_reader(size_t(atom.body()), size_t(atom.end() - atom.body()));
}

// sizes and offsets run in parallel: entry i of both describes frame i. read_track writes here
// only after a track has proved to be CFHD, so a track it passes over leaves this untouched.
struct Track {
  int width = 0, height = 0;
  float fps = 0;
  std::vector<uint32_t> sizes;
  std::vector<uint64_t> offsets;
};

// The array reference takes exactly four characters and the terminator, so a literal of another
// length does not compile.
bool child(std::span<const uint8_t> moov, const MovAtom& parent, const char (&type)[5], MovAtom* found) {
  return find_child(moov, parent, mov_fourcc(type), found);
}

bool read_sizes(std::span<const uint8_t> moov, const MovAtom& stbl, Track* t) {
  MovAtom stsz;
  if (!child(moov, stbl, "stsz", &stsz)) return false;
  base::ByteReader r = atom_body(moov, stsz);
  r.skip(4);
  const uint32_t common = r.u32(), count = r.u32();
  if (!r.ok() || count < 1 || count > kMaxFrames) return false;
  // A nonzero common size applies to every sample and no table follows it: common 4096 with count
  // 3 gives {4096, 4096, 4096}.
  if (common != 0) {
    t->sizes.assign(count, common);
    return true;
  }
  // Tested before the resize, so a count the atom cannot hold is refused before memory is taken
  // for it.
  if (!r.contains(r.position(), count, 4)) return false;
  t->sizes.resize(count);
  for (auto& s : t->sizes) s = r.u32();
  return r.ok();
}

// Chunk offsets and the samples-per-chunk runs give each sample's offset.
bool read_offsets(std::span<const uint8_t> moov, const MovAtom& stbl, Track* t) {
  MovAtom chunks;
  // The 64-bit table wins when present; the 32-bit one is looked for only in its absence, and
  // `wide` then sets the entry size for both the bounds test and the reads.
  const bool wide = child(moov, stbl, "co64", &chunks);
  if (!wide && !child(moov, stbl, "stco", &chunks)) return false;
  base::ByteReader r = atom_body(moov, chunks);
  r.skip(4);
  const uint32_t chunk_count = r.u32();
  if (!r.ok() || chunk_count < 1 || chunk_count > kMaxFrames || !r.contains(r.position(), chunk_count, wide ? 8 : 4)) {
    return false;
  }
  std::vector<uint64_t> chunk_offsets(chunk_count);
  for (auto& o : chunk_offsets) o = wide ? r.u64() : r.u32();

  struct Run {
    uint32_t first_chunk, samples;
  };
  std::vector<Run> runs;
  MovAtom stsc;
  if (child(moov, stbl, "stsc", &stsc)) {
    base::ByteReader s = atom_body(moov, stsc);
    s.skip(4);
    const uint32_t n = s.u32();
    if (!s.ok() || !s.contains(s.position(), n, 12)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t first = s.u32(), samples = s.u32();
      s.skip(4);  // sample description
      // Chunks are numbered from 1, and runs must rise strictly because the walk below only ever
      // moves forward through them.
      if (first < 1 || (!runs.empty() && first <= runs.back().first_chunk)) return false;
      runs.push_back({first, samples});
    }
  }
  // With no run table, or an empty one, each chunk is taken to hold one sample.
  if (runs.empty()) runs.push_back({1, 1});
  // The sample count comes from read_sizes, which must therefore have run first.
  const size_t total = t->sizes.size();
  t->offsets.clear();
  t->offsets.reserve(total);
  size_t run = 0;
  // A run holds until the next run's first chunk. With chunks at 1000 and 5000, sizes {100, 200,
  // 300} and one run of two samples per chunk, the offsets come out as 1000, 1100 and 5000.
  for (uint32_t chunk = 1; chunk <= chunk_count && t->offsets.size() < total; ++chunk) {
    while (run + 1 < runs.size() && runs[run + 1].first_chunk <= chunk) ++run;
    uint64_t offset = chunk_offsets[chunk - 1];
    for (uint32_t i = 0; i < runs[run].samples && t->offsets.size() < total; ++i) {
      t->offsets.push_back(offset);
      // Samples lie back to back within a chunk, so the size of the one just placed gives the
      // start of the next.
      offset += t->sizes[t->offsets.size() - 1];
    }
  }
  // Surplus chunks are ignored, but a sample left without an offset fails the track.
  return t->offsets.size() == total;
}

// 1 when the track is a CFHD video track read into t, 0 when it is another track, -1 when it
// is a CFHD track whose tables are damaged.
int read_track(std::span<const uint8_t> moov, const MovAtom& trak, Track* t) {
  MovAtom mdia, hdlr, minf, stbl, stsd;
  // Up to the sample description check, anything missing or different returns 0, so the caller
  // goes on to the next track. After it, the track is the one wanted and damage is an error.
  if (!child(moov, trak, "mdia", &mdia) || !child(moov, mdia, "hdlr", &hdlr)) return 0;
  base::ByteReader h = atom_body(moov, hdlr);
  h.skip(8);  // version/flags, component type
  if (h.u32() != mov_fourcc("vide") || !h.ok()) return 0;
  if (!child(moov, mdia, "minf", &minf) || !child(moov, minf, "stbl", &stbl) || !child(moov, stbl, "stsd", &stsd)) {
    return 0;
  }
  base::ByteReader d = atom_body(moov, stsd);
  d.skip(8 + 4);  // version/flags, entry count, the entry's size
  if (d.u32() != mov_fourcc("CFHD") || !d.ok()) return 0;
  d.skip(24);  // reserved, data reference, version, revision, vendor, qualities
  t->width = d.u16();
  t->height = d.u16();
  if (!d.ok() || t->width < 1 || t->height < 1) {
    base::diag("cineform_dec: CFHD track with invalid dimensions %dx%d\n", t->width, t->height);
    return -1;
  }
  // Sizes go first, since read_offsets adds them up.
  if (!read_sizes(moov, stbl, t) || !read_offsets(moov, stbl, t)) {
    base::diag("cineform_dec: damaged sample tables in the CFHD track\n");
    return -1;
  }
  // Timing is optional: if either atom is missing or unreadable, fps stays 0 and the track is
  // still accepted.
  MovAtom mdhd, stts;
  if (child(moov, mdia, "mdhd", &mdhd) && child(moov, stbl, "stts", &stts)) {
    base::ByteReader m = atom_body(moov, mdhd);
    const uint8_t version = m.u8();
    // After the version byte come 3 bytes of flags and two times, 8 bytes each in version 1 and 4
    // bytes each otherwise.
    m.skip(version == 1 ? 3 + 16 : 3 + 8);
    const uint32_t timescale = m.u32();
    base::ByteReader s = atom_body(moov, stts);
    s.skip(4);
    const uint32_t entries = s.u32();
    s.skip(4);  // the first entry's sample count
    const uint32_t delta = s.u32();
    // Only the first duration counts, so a variable rate is not seen: 24000 / 1001 gives about
    // 23.976.
    if (m.ok() && s.ok() && entries > 0 && delta > 0) t->fps = float(timescale) / float(delta);
  }
  return 1;
}

bool has_movie_extension(const std::string& path) {
  return base::ends_with_nocase(path, ".mov") || base::ends_with_nocase(path, ".mp4") ||
         base::ends_with_nocase(path, ".avi");
}

// Asks the open handle rather than the path, so the size belongs to the very file being read.
int64_t open_file_size(std::FILE* file) {
  struct stat info {};
  return ::fstat(::fileno(file), &info) == 0 ? int64_t(info.st_size) : -1;
}

// Works on a local Track and fills the state only after every check has passed. Failures here
// return -2, and cfhd_open then closes the state.
int index_movie(CfhdClipState* state, const char* path) {
  const int64_t file_size = open_file_size(state->file);
  std::vector<uint8_t> moov;
  MovAtom root;
  if (file_size < 0 || !mov_read_moov(state->file, uint64_t(file_size), kMaxMoovBytes, moov, &root)) {
    base::diag("cineform_dec: no moov atom found\n");
    return -2;
  }
  Track track;
  MovAtom trak;
  int found = 0;
  // Stops at the first CFHD track, good or damaged: a damaged one (-1) ends the search instead of
  // falling through to a later track.
  for (uint64_t at = root.body(); found == 0 && find_atom(moov, at, root.end(), mov_fourcc("trak"), &trak) >= 0;
       at = trak.end()) {
    found = read_track(moov, trak, &track);
  }
  if (found < 0) return -2;
  if (found == 0) {
    base::diag("cineform_dec: no CFHD video track found\n");
    return -2;
  }
  for (size_t i = 0; i < track.sizes.size(); ++i) {
    // Comparing with the space left avoids the overflow that offset + size could have. In a
    // 1000-byte file, a frame at 900 of 200 bytes fails because 200 > 100; the first test keeps
    // the subtraction from wrapping.
    if (track.offsets[i] > uint64_t(file_size) || track.sizes[i] > uint64_t(file_size) - track.offsets[i]) {
      base::diag("cineform_dec: frame %zu lies outside %s\n", i, path);
      return -2;
    }
  }
  state->width = track.width;
  state->height = track.height;
  state->fps = track.fps;
  state->frame_count = int32_t(track.sizes.size());
  // One buffer sized for the largest frame serves every read without reallocation. read_sizes
  // guarantees at least one entry, so max_element has something to point at.
  state->frame.resize(*std::max_element(track.sizes.begin(), track.sizes.end()));
  state->frame_sizes = std::move(track.sizes);
  state->frame_offsets = std::move(track.offsets);
  return 0;
}

// Reads frame `index` into state->frame; its bytes, or an empty span after a line.
std::span<const uint8_t> read_sample(CfhdClipState* state, int32_t index) {
  // The returned span views state->frame and is overwritten by the next call. A zero-byte sample
  // also comes back empty, which callers take as a failure. The index must already be in range.
  const size_t size = state->frame_sizes[size_t(index)];
  // Seeking each time makes a read independent of the last one, so skipped frames cost no reading.
  if (::fseeko(state->file, off_t(state->frame_offsets[size_t(index)]), SEEK_SET) != 0 ||
      std::fread(state->frame.data(), 1, size, state->file) != size) {
    base::diag("cineform_dec: short read at frame %d\n", index);
    return {};
  }
  return std::span<const uint8_t>(state->frame.data(), size);
}

// Shared by the three public read calls. `info` may be null, as cfhd_read_decoded passes it. The
// cursor moves only after a successful decode, so a failed frame stays current until it is retried
// or skipped.
int decode_next(CfhdClipState* state, std::span<uint16_t> destination, CfhdStreamInfo* info) {
  if (!state || !state->file || state->next_frame >= state->frame_count) return -1;
  const auto bytes = read_sample(state, state->next_frame);
  if (bytes.empty()) return -1;
  const int result = cfhd_decode_frame(state->decoder.get(), bytes, destination, info);
  if (result != 0) return result;
  ++state->next_frame;
  return 0;
}

uint16_t clamp16(int v) { return uint16_t(std::clamp(v, 0, 65535)); }

}  // namespace

void cfhd_yuv422_to_rgb(const uint16_t* yuv, int width, int height, int precision, uint16_t* rgb) {
  const size_t pixels = size_t(width) * size_t(height);
  // Shifts samples up to 16-bit scale, where neutral chroma is 32768: at 10 bits the shift is 6
  // and 512 becomes 32768.
  const int up = 16 - precision;
  const uint16_t* y_plane = yuv;
  const uint16_t* cb_plane = yuv + pixels;
  const uint16_t* cr_plane = cb_plane + pixels / 2;
  // Each range covers its own rows of all three output planes, so parallel workers never write the
  // same sample.
  base::parallel_for_ranges(size_t(height), 16, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      for (size_t x = 0; x < size_t(width); ++x) {
        // Chroma rows are half as wide, so pixels 0 and 1 share chroma sample 0, and 2 and 3 share
        // sample 1.
        const size_t i = y * size_t(width) + x, c = y * size_t(width / 2) + x / 2;
        const int Y = y_plane[i] << up;
        const float cb = float((cb_plane[c] << up) - 32768), cr = float((cr_plane[c] << up) - 32768);
        // At 10 bits, Y 940 and Cr 1023 give 60160 + 51502, which is clamped to 65535.
        rgb[i] = clamp16(Y + int(1.5748f * cr));
        rgb[pixels + i] = clamp16(Y - int(0.1873f * cb) - int(0.4681f * cr));
        rgb[2 * pixels + i] = clamp16(Y + int(1.8556f * cb));
      }
    }
  });
}

int cfhd_open(CfhdClipState* state, const char* path) {
  if (!state || !path) return -1;
  // Releases whatever an earlier open left, so a state can be reused; it must be initialised
  // before the first call.
  cfhd_close(state);
  if (!has_movie_extension(path)) {
    base::diag("cineform_dec: %s is not a .mov, .mp4 or .avi file\n", path);
    return -2;
  }
  state->file = std::fopen(path, "rbe");
  if (!state->file) {
    base::diag("cineform_dec: cannot open %s\n", path);
    return -1;
  }
  try {
    int result = index_movie(state, path);
    if (result == 0 && read_sample(state, 0).empty()) result = -1;
    // The buffer is sized for the largest frame, so only the first frame's own bytes are passed
    // on.
    if (result == 0 && cfhd_sniff(std::span(state->frame).first(state->frame_sizes[0]), &state->stream) != 0) {
      base::diag("cineform_dec: the first frame of %s names no encoded format\n", path);
      result = -2;
    }
    if (result == 0 && state->stream.encoded_format != cfhd_yuv422 && state->stream.encoded_format != cfhd_bayer &&
        state->stream.encoded_format != cfhd_rgb444) {
      base::diag("cineform_dec: encoded format %d of %s is not supported\n", state->stream.encoded_format, path);
      result = -2;
    }
    if (result == 0) {
      state->decoder = cfhd_decoder_create(state->width, state->height);
      if (!state->decoder) {
        base::diag("cineform_dec: cannot decode %dx%d frames\n", state->width, state->height);
        result = -2;
      }
    }
    if (result != 0) {
      cfhd_close(state);
      return result;
    }
    // Left empty for Bayer, which is how cfhd_read_rgb recognises a stream it must refuse.
    if (state->stream.encoded_format != cfhd_bayer) {
      state->decoded.resize(cfhd_decoded_samples(state->stream.encoded_format, state->width, state->height));
    }
  } catch (const std::bad_alloc&) {
    base::diag("cineform_dec: out of memory opening %s\n", path);
    cfhd_close(state);
    return -3;
  }
  state->next_frame = 0;
  base::diag("cineform_dec: %s — %dx%d, %d frames, %.3f fps, encoded format %d\n", path, state->width, state->height,
             state->frame_count, double(state->fps), state->stream.encoded_format);
  return 0;
}

int cfhd_read_decoded(CfhdClipState* state, std::span<uint16_t> destination) {
  return decode_next(state, destination, nullptr);
}

int cfhd_read_bayer(CfhdClipState* state, uint16_t* destination) {
  if (!state || !destination || state->stream.encoded_format != cfhd_bayer) return -1;
  const size_t samples = size_t(state->width) * size_t(state->height);
  CfhdStreamInfo info;
  const int result = decode_next(state, std::span(destination, samples), &info);
  // A frame may declare another format than the first. decode_next has already advanced by then,
  // so the message subtracts one and the cursor is put back.
  if (result == 0 && info.encoded_format != cfhd_bayer) {
    base::diag("cineform_dec: frame %d is not Bayer like the first\n", state->next_frame - 1);
    --state->next_frame;
    return -1;
  }
  return result;
}

int cfhd_read_rgb(CfhdClipState* state, uint16_t* destination) {
  if (!state || !destination || state->decoded.empty()) return -1;
  CfhdStreamInfo info;
  const int result = decode_next(state, state->decoded, &info);
  if (result != 0) return result;
  const size_t pixels = size_t(state->width) * size_t(state->height);
  // The conversion follows this frame's own format and precision, not those of the first frame.
  if (info.encoded_format == cfhd_yuv422) {
    cfhd_yuv422_to_rgb(state->decoded.data(), state->width, state->height, info.precision, destination);
  } else if (info.encoded_format == cfhd_rgb444) {
    // The plane order is kept and only the scale changes: at 12 bits, 4095 << 4 gives 65520.
    for (size_t i = 0; i < 3 * pixels; ++i) destination[i] = uint16_t(state->decoded[i] << (16 - info.precision));
  } else {
    base::diag("cineform_dec: frame %d is Bayer, unlike the first\n", state->next_frame - 1);
    --state->next_frame;
    return -1;
  }
  return 0;
}

void cfhd_close(CfhdClipState* state) {
  if (!state) return;
  // The FILE is a raw pointer and needs closing by hand; assigning a fresh state then drops the
  // rest and nulls the pointer, so a second close does nothing.
  if (state->file) std::fclose(state->file);
  *state = CfhdClipState{};
}

int cfhd_probe_dimensions(const char* path, int* width, int* height) {
  CfhdClipState state;
  // Runs the full open, trial read and decoder included, so a file that could not be opened for
  // reading fails here too. A failed open has already closed the state.
  if (cfhd_open(&state, path) != 0) return -1;
  if (width) *width = state.width;
  if (height) *height = state.height;
  cfhd_close(&state);
  return 0;
}

int cfhd_probe_frame_count(const char* path) {
  CfhdClipState state;
  if (cfhd_open(&state, path) != 0) return -1;
  const int count = state.frame_count;
  cfhd_close(&state);
  return count;
}

namespace {

CfhdClipState* state_of(ClipReader* reader) { return static_cast<CfhdClipState*>(reader->state); }

// Reduces every error code to -1 and updates frame_index only on success, keeping it in step with
// next_frame.
int clip_read(ClipReader* reader, uint16_t* destination, int (*read)(CfhdClipState*, uint16_t*)) {
  CfhdClipState* state = state_of(reader);
  if (!state || read(state, destination) != 0) return -1;
  reader->frame_index = state->next_frame;
  return 0;
}

int clip_read_bayer(ClipReader* reader, uint16_t* destination) {
  return clip_read(reader, destination, cfhd_read_bayer);
}
int clip_read_rgb(ClipReader* reader, uint16_t* destination) { return clip_read(reader, destination, cfhd_read_rgb); }

// Moves on without touching the file, which is the way past a frame that fails to read or decode.
int clip_skip(ClipReader* reader) {
  CfhdClipState* state = state_of(reader);
  if (!state || state->next_frame >= state->frame_count) return -1;
  reader->frame_index = ++state->next_frame;
  return 0;
}

void clip_close_state(ClipReader* reader) {
  CfhdClipState* state = state_of(reader);
  if (state) cfhd_close(state);
  delete state;
  reader->state = nullptr;
}

int clip_open_cineform(ClipReader* reader, const char* path) {
  auto* state = new (std::nothrow) CfhdClipState;
  if (!state) return -1;
  // cfhd_open cleans up after itself on failure, so only the allocation is left to free and the
  // reader stays unmodified.
  if (cfhd_open(state, path) != 0) {
    delete state;
    return -1;
  }
  reader->state = state;
  reader->width = state->width;
  reader->height = state->height;
  reader->frame_count = state->frame_count;
  reader->fps = state->fps;
  reader->close = clip_close_state;
  reader->skip_frame = clip_skip;
  // Just one of the two read callbacks is set, according to the first frame's format.
  if (state->stream.encoded_format == cfhd_bayer) {
    reader->read_frame = clip_read_bayer;
  } else {
    reader->is_rgb = 1;
    reader->read_rgb_frame = clip_read_rgb;
  }
  return 0;
}

}  // namespace

// The extern declaration in the header gives this const object external linkage; without it the
// name would be local to this file.
const ClipFormatEntry cineform_clip_entry = {cineform_mov, clip_open_cineform, cfhd_probe_dimensions,
                                             cfhd_probe_frame_count, nullptr};
