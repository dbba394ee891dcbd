// The CineForm movie writer: the encoder in front of the shared QuickTime writer, whose track
// it names "CFHD" and times at the clip's own frame rate.
#include <cmath>
#include <new>

#include "base/diag.h"
#include "formats/cineform/cineform_clip.h"

// Turns frames into a movie by encoding each into one reusable buffer and handing the bytes to the
// QuickTime writer. Opening creates the encoder, sizes the buffer, opens the movie and then sets
// the track's format and timing, so it must come before any frame is added. Both add calls share
// one path for checks and errors, and closing finishes the movie and frees the encoder and buffer.
void cfhd_frame_rate(double fps, uint32_t* timescale, uint32_t* sample_delta) {
  struct Rate {
    double low, high;
    uint32_t timescale, delta;
  };
  // The windows do not overlap and exclude their ends, so a rounded 29.97 still gets the exact
  // 30000/1001.
  static constexpr Rate kRates[] = {
      {59.93, 59.95, 60000, 1001}, {49.99, 50.01, 50, 1}, {47.95, 47.97, 48000, 1001},
      {29.96, 29.98, 30000, 1001}, {24.99, 25.01, 25, 1}, {23.97, 23.98, 24000, 1001},
      {23.99, 24.01, 24, 1},
  };
  for (const Rate& r : kRates) {
    if (fps > r.low && fps < r.high) {
      *timescale = r.timescale;
      *sample_delta = r.delta;
      return;
    }
  }
  // Other rates round to a whole number, 12.5 becoming 13; results outside 1 to 1000000, and NaN,
  // fall back to 24.
  const double rounded = std::floor(fps + 0.5);
  *timescale = rounded >= 1 && rounded <= 1000000 ? uint32_t(rounded) : 24;
  *sample_delta = 1;
}

int cfhd_writer_open(CfhdWriter* writer, const char* path, int width, int height, double fps, int quality,
                     int encoded_format) {
  if (!writer || !path) return -1;
  writer->encoder = cfhd_encoder_create(width, height, quality, encoded_format);
  if (!writer->encoder) return -1;
  try {
    writer->frame.resize(cfhd_encode_capacity(width, height));
  } catch (const std::bad_alloc&) {
    base::diag("cineform_enc: cannot allocate the frame buffer of a %dx%d movie\n", width, height);
    writer->encoder.reset();
    return -2;
  }
  // Dropping the encoder on failure makes later add calls return -1.
  if (mov_writer_open(&writer->movie, path, width, height) != 0) {
    writer->encoder.reset();
    writer->frame = {};
    return -1;
  }
  MovTrackFormat& track = writer->movie.track;
  track.sample_type = mov_fourcc("CFHD");
  track.vendor = 0;
  track.spatial_quality = 0;
  track.compressor = "CineForm HD";
  cfhd_frame_rate(fps, &track.timescale, &track.sample_delta);
  return 0;
}

namespace {

template <typename Encode>
int add_encoded(CfhdWriter* writer, Encode&& encode) {
  // Runs before `encode`, whose lambdas dereference the writer.
  if (!writer || !writer->encoder || !writer->movie.file) return -1;
  if (writer->movie.frame_count >= kMovWriterMaxFrames) {
    base::diag("mov_writer: exceeded max frames (%d)\n", kMovWriterMaxFrames);
    return -3;
  }
  const int64_t size = encode();
  if (size == -3) {
    base::diag("cineform_enc: frame %d does not fit its %zu-byte buffer\n", writer->movie.frame_count,
               writer->frame.size());
    return -3;
  }
  // The movie writer takes the size as an int.
  if (size <= 0 || size > INT32_MAX) return -1;
  return mov_writer_write_frame(&writer->movie, writer->frame.data(), int(size));
}

}  // namespace

int cfhd_writer_add_frame(CfhdWriter* writer, const CfhdPlanes& planes) {
  return add_encoded(writer, [&] { return cfhd_encode_frame(writer->encoder.get(), planes, writer->frame); });
}

int cfhd_writer_add_mosaic(CfhdWriter* writer, const uint16_t* mosaic) {
  return add_encoded(writer, [&] { return cfhd_encode_mosaic(writer->encoder.get(), mosaic, writer->frame); });
}

int cfhd_writer_close(CfhdWriter* writer) {
  if (!writer) return -1;
  // The result is kept while the encoder and buffer are released either way.
  const int result = mov_writer_close(&writer->movie);
  writer->encoder.reset();
  writer->frame = {};
  return result;
}
