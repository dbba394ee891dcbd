// The writer of CineForm movies: 10-bit YUV 4:2:2 (or 12-bit Bayer) frames in a QuickTime file.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/cineform.h"
#include "formats/mov_writer.h"

// The writer: 10-bit YUV 4:2:2 (or 12-bit Bayer) frames, built under a temporary name and renamed
// when closed.
struct CfhdWriter {
  CfhdEncoderPtr encoder;
  MovWriter movie;
  std::vector<uint8_t> frame;  // one encoded frame
};

// The (timescale, sample duration) a movie at fps frames per second is written with:
// 59.94, 47.952, 29.97 and 23.976 as 1001-based NTSC rates, 50, 25 and 24 exactly, any other
// rate rounded to a whole number per second.
void cfhd_frame_rate(double fps, uint32_t* timescale, uint32_t* sample_delta);

// 0, or -1 (a missing argument, a geometry or quality the encoder refuses, a file that cannot
// be created), -2 (memory). Messages begin "cineform_enc: " or "mov_writer: ".
[[nodiscard]] int cfhd_writer_open(CfhdWriter* writer, const char* path, int width, int height, double fps, int quality,
                                   int encoded_format = cfhd_yuv422);
// 0, -1 (not open, a missing plane, a write failure) or -3 (100,000 frames written, or the
// frame does not fit the frame buffer). A failed frame leaves the movie as it was.
[[nodiscard]] int cfhd_writer_add_frame(CfhdWriter* writer, const CfhdPlanes& planes);
// The same for a Bayer writer: a W x H RGGB mosaic at 16-bit scale.
[[nodiscard]] int cfhd_writer_add_mosaic(CfhdWriter* writer, const uint16_t* mosaic);
// Completes the movie and renames it into place; -1 when not open or not finished.
[[nodiscard]] int cfhd_writer_close(CfhdWriter* writer);
