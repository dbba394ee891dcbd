// The clip reader: every input clip, whatever its container and codec, opens as one ClipReader
// that hands out whole frames one after another, strictly in order. Format detection from
// the path picks the reader from a table of per-format entries.
#pragma once

#include <cstdint>

// Format codes; -1 means the path was not recognised.
enum ClipFormat : int {
  prores_raw_mov = 0,
  dng_sequence = 1,
  braw = 2,
  canon_crm = 3,
  arriraw = 4,
  mxf = 5,
  unsupported_raw = 6,
  cineform_mov = 7,
  zraw = 8,
};

struct ClipReader;
using ClipReadFn = int (*)(ClipReader* reader, uint16_t* destination);
using ClipCloseFn = void (*)(ClipReader* reader);
using ClipSkipFn = int (*)(ClipReader* reader);

// One per open clip; the caller owns the record, the record owns `state`.
// Mosaic frames are width * height 16-bit samples, row-major; the QuickTime and DNG readers
// deliver full 16-bit scale in RGGB phase. RGB frames are three width * height planes, R, G, B.
struct ClipReader {
  int32_t width;
  int32_t height;
  int32_t frame_count;
  int32_t frame_index;  // index of the frame the next successful read delivers
  uint32_t format;      // ClipFormat
  uint32_t is_rgb;      // 1: frames come through read_rgb_frame
  float fps;            // when the format knows it, else 0
  void* state;
  ClipReadFn read_frame;
  ClipCloseFn close;
  ClipReadFn read_rgb_frame;
  ClipSkipFn skip_frame;  // null where the format cannot move past a frame it cannot read
};

// All return 0 on success and -1 on failure unless stated otherwise. Paths are 8-bit strings.

// Opens the clip at path. On failure nothing stays allocated; the format reader has printed
// its message (an unrecognised path fails silently).
[[nodiscard]] int clip_open(ClipReader* reader, const char* path);
// Releases the reader's state; harmless when called twice.
void clip_close(ClipReader* reader);
// Delivers the next mosaic frame; -1 past the end or when the clip is RGB.
[[nodiscard]] int clip_read_frame(ClipReader* reader, uint16_t* destination);
// Moves past the next frame without delivering it, so that reading goes on after a frame that
// cannot be read: 0, or -1 past the end or where the format cannot (a decoding pipe).
[[nodiscard]] int clip_skip_frame(ClipReader* reader);
// Delivers the next RGB frame; -1 for mosaic clips.
[[nodiscard]] int clip_read_rgb_frame(ClipReader* reader, uint16_t* destination);
// For an open DNG sequence: the first file's bits per sample, CFA code (0 RGGB, 1 GRBG, 2 GBRG,
// 3 BGGR) and path (null for an empty sequence; valid while the reader is open). Each output
// may be null. -1 for any other format or a closed reader.
[[nodiscard]] int clip_dng_info(const ClipReader* reader, int* bits_per_sample, int* cfa_pattern,
                                const char** first_file);

// Probes by path, keeping nothing open.
[[nodiscard]] int clip_probe_dimensions(const char* path, int* width, int* height);
// Frame count, or -1.
[[nodiscard]] int clip_probe_frame_count(const char* path);
// White balance as R/G and B/G; both are set to 1.0 first. -1 where the format has none.
[[nodiscard]] int clip_probe_wb(const char* path, float* r_over_g, float* b_over_g);

// ClipFormat of a path, or -1: a directory by its contents, a file by its extension, a ".mov"
// by sniffing for CineForm and ZRAW, and ".mp4" and ".avi" only when sniffed as CineForm.
[[nodiscard]] int detect_clip_format(const char* path);
// 4 (ARRIRAW) or 1 (DNG) by the first recognised entry; 1 when none; -1 when unlistable.
[[nodiscard]] int detect_sequence_format(const char* directory);

// Black and white levels of an open clip. Sites are those of the RGGB quad the frames are
// delivered in: R (top left), G (top right), G (bottom left), B (bottom right).
struct ClipBlackWhite {
  float black[4];       // 16-bit code values, the scale of the delivered frames
  float white;          // 16-bit code values
  float file_black[4];  // the file's own units, same sites
  float file_white;
  int bits;  // the file's depth: 16-bit value = file value * 2^(16 - bits)
};
// For an open DNG sequence: its first file's BlackLevel (per CFA colour when it gives several,
// re-phased as the frames are) and WhiteLevel. -1 for any other format (the ProRes RAW reader
// takes no levels from its frames) or a closed reader.
[[nodiscard]] int clip_levels(const ClipReader* reader, ClipBlackWhite* levels);

// What clip_open expects of a format reader. open fills the reader's state, geometry and
// callbacks (the dispatch then sets frame_index 0); a null member means not built: -1.
struct ClipFormatEntry {
  int format;
  int (*open)(ClipReader* reader, const char* path);
  int (*probe_dimensions)(const char* path, int* width, int* height);
  int (*probe_frame_count)(const char* path);
  int (*probe_wb)(const char* path, float* r_over_g, float* b_over_g);
};
