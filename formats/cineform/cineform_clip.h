// CineForm movies: the clip reader over the "CFHD" video track of a QuickTime-structured file
// (".mov", ".mp4", or ".avi"-named). The writer's face is formats/cineform_writer.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/cineform.h"
#include "formats/cineform_writer.h"
#include "formats/clip.h"
#include "formats/quicktime/quicktime.h"

// Owned by the ClipReader.
struct CfhdClipState {
  std::FILE* file = nullptr;
  int32_t width = 0;  // from the sample description
  int32_t height = 0;
  int32_t frame_count = 0;
  int32_t next_frame = 0;
  float fps = 0;          // timescale / first sample duration; 0 when the movie gives none
  CfhdStreamInfo stream;  // what the first frame declares
  std::vector<uint32_t> frame_sizes;
  std::vector<uint64_t> frame_offsets;
  std::vector<uint8_t> frame;     // one compressed frame, sized for the largest
  std::vector<uint16_t> decoded;  // a decoded frame before its conversion to RGB
  CfhdDecoderPtr decoder;
};

// Messages begin "cineform_dec: ". 0; -1 (the file cannot be read); -2 (not ".mov", ".mp4" or
// ".avi"; no 'moov'; no CFHD video track; damaged sample tables; a first frame that names no
// format this decoder reads); -3 (memory).
[[nodiscard]] int cfhd_open(CfhdClipState* state, const char* path);
// The next frame: a Bayer stream's W x H RGGB mosaic at 16-bit scale. 0, or -1 (past the end,
// not a Bayer stream, a read or decoding failure), -3 (memory). A failed read leaves
// next_frame unchanged.
[[nodiscard]] int cfhd_read_bayer(CfhdClipState* state, uint16_t* destination);
// The next frame of a YUV 4:2:2 or RGB stream as three 16-bit W x H planes, R, G, B. The same
// codes.
[[nodiscard]] int cfhd_read_rgb(CfhdClipState* state, uint16_t* destination);
// The next frame as the stream codes it (cfhd_decode_frame's layout, its precision); the same
// codes. For tests and tools that compare with other decoders.
[[nodiscard]] int cfhd_read_decoded(CfhdClipState* state, std::span<uint16_t> destination);
// Safe on a partly opened or closed state.
void cfhd_close(CfhdClipState* state);

[[nodiscard]] int cfhd_probe_dimensions(const char* path, int* width, int* height);
[[nodiscard]] int cfhd_probe_frame_count(const char* path);

// 4:2:2 Y, Cb, Cr planes at `precision` bits to R, G, B at 16 bits: BT.709 over the full range,
// products in single precision truncated towards zero, each result clamped to 0..65535.
void cfhd_yuv422_to_rgb(const uint16_t* yuv, int width, int height, int precision, uint16_t* rgb);

extern const ClipFormatEntry cineform_clip_entry;
