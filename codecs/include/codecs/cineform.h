// CineForm ("CFHD") frames: one compressed sample <-> per-channel images. A frame is a stream
// of big-endian 16-bit tag/value pairs; each channel carries a lowpass band of raw 16-bit
// samples and nine highpass bands, run-length and prefix coded, of a three-level 2/6 wavelet.
// Bytes in, samples out: no file I/O here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// Encoded formats a stream declares (tag 84).
enum CfhdEncodedFormat : int {
  cfhd_yuv422 = 1,  // channels Y, Cr, Cb; the colour differences half as wide
  cfhd_bayer = 2,   // four half-size channels: G, R-G, B-G and the green difference
  cfhd_rgb444 = 3,  // channels G, R, B at full size
};

inline constexpr int kCfhdMaxChannels = 4;
inline constexpr int kCfhdLevels = 3;
inline constexpr int kCfhdBands = 9;  // highpass bands 1..9; 1-3 the coarsest level, 7-9 the finest
// Frames larger than this are not CineForm any camera or tool writes; it bounds what a
// damaged header can make the decoder allocate.
inline constexpr int kCfhdMaxDimension = 16384;
inline constexpr int64_t kCfhdMaxPixels = int64_t(1) << 27;

// What the stream says about itself, from the tags before its first band.
struct CfhdStreamInfo {
  int encoded_format = 0;  // a CfhdEncodedFormat, 0 when the stream names none
  int channel_count = 0;
  int precision = 10;  // bits per decoded sample; set by cfhd_decode_frame
};
// Reads the leading tags of a frame: 0, or -1 when they name no encoded format.
[[nodiscard]] int cfhd_sniff(std::span<const uint8_t> frame, CfhdStreamInfo* info);

// A decoded frame in the stream's own form, at its precision (10 or 12 bits, unscaled):
// - cfhd_yuv422: planar Y (W x H), then Cb and Cr (W/2 x H each);
// - cfhd_rgb444: planar R, G, B (W x H each);
// - cfhd_bayer: a W x H RGGB mosaic at 16-bit scale.
// Frame geometry and work buffers; reused from frame to frame.
struct CfhdDecoder;
struct CfhdDecoderDeleter {
  void operator()(CfhdDecoder* decoder) const;
};
using CfhdDecoderPtr = std::unique_ptr<CfhdDecoder, CfhdDecoderDeleter>;

// A decoder for width x height frames; null when the geometry is outside 1 .. kCfhdMaxDimension
// (or kCfhdMaxPixels) or memory is short. Work buffers are allocated at the first frame.
[[nodiscard]] CfhdDecoderPtr cfhd_decoder_create(int width, int height);

// Samples a decoded frame of that format takes in the destination.
[[nodiscard]] size_t cfhd_decoded_samples(int encoded_format, int width, int height);

// Decodes one frame into destination, which holds cfhd_decoded_samples(format) samples for the
// format the frame declares (returned in *info when not null). Bands are decoded, and channels
// reconstructed, over the thread pool; the result does not depend on the thread count.
// 0; -1 (a damaged or unsupported stream, one "cineform_dec: " line); -3 (memory).
[[nodiscard]] int cfhd_decode_frame(CfhdDecoder* decoder, std::span<const uint8_t> frame,
                                    std::span<uint16_t> destination, CfhdStreamInfo* info = nullptr);

// The encoder: YUV 4:2:2 at 10 bits per sample, or Bayer at 12; quality index 0 (finest) .. 12.
inline constexpr int kCfhdMaxQuality = 12;
struct CfhdEncoder;
struct CfhdEncoderDeleter {
  void operator()(CfhdEncoder* encoder) const;
};
using CfhdEncoderPtr = std::unique_ptr<CfhdEncoder, CfhdEncoderDeleter>;

// Null when the format is neither cfhd_yuv422 nor cfhd_bayer, the width is not a multiple of
// 16 or below 48 (the half-width channels' coarsest rows need three samples), the height is
// below 32 (Bayer: 48, and even), either is above kCfhdMaxDimension, the quality is outside
// 0 .. 12, or memory is short; prints a "cineform_enc: " line.
[[nodiscard]] CfhdEncoderPtr cfhd_encoder_create(int width, int height, int quality, int encoded_format = cfhd_yuv422);

// Room for any frame of that size.
[[nodiscard]] size_t cfhd_encode_capacity(int width, int height);

// One 4:2:2 frame of 10-bit samples: Y is width x height, Cb and Cr (width/2) x height; each
// row starts `stride` samples after the one before. Rows past the height up to the coded
// height (a multiple of 8) repeat the last row.
struct CfhdPlanes {
  std::array<const uint16_t*, 3> plane{};  // Y, Cb, Cr
  std::array<size_t, 3> stride{};
};
// The encoded length, or -1 (a missing plane, or a Bayer encoder) or -3 (destination too
// small). Channels are transformed and bands coded over the thread pool; the bytes do not
// depend on the thread count.
[[nodiscard]] int64_t cfhd_encode_frame(CfhdEncoder* encoder, const CfhdPlanes& planes, std::span<uint8_t> destination);
// A Bayer encoder's frame: a W x H RGGB mosaic at 16-bit scale, coded at 12 bits as G, R-G, B-G
// and the difference of the greens. The same codes (-1 for a 4:2:2 encoder).
[[nodiscard]] int64_t cfhd_encode_mosaic(CfhdEncoder* encoder, const uint16_t* mosaic, std::span<uint8_t> destination);

// The pieces, for tests and the benchmark.
namespace cfhd {

// One level of the 2/6 wavelet along `n` pairs (n >= 3) for `lanes` independent lines at once:
// sample i of line k is at [i * stride + k]. Forward: x (2n samples) -> low, high (n each),
// saturated to 16 bits. Inverse: low, high -> out (2n), each result stored as 16 bits; with
// clip_bits > 0 also clipped to 0 .. 2^clip_bits - 1. Outputs must not overlap inputs.
void forward_lines(const int16_t* x, ptrdiff_t x_stride, int16_t* low, ptrdiff_t low_stride, int16_t* high,
                   ptrdiff_t high_stride, int n, int lanes);
void inverse_lines(const int16_t* low, ptrdiff_t low_stride, const int16_t* high, ptrdiff_t high_stride, int16_t* out,
                   ptrdiff_t out_stride, int n, int lanes, int clip_bits);

// A decompanded magnitude: m + floor(m^3 * 768 / 2^24), for m in 0..255.
[[nodiscard]] int decompand(int magnitude);
// The largest m in 0..255 whose decompanded value does not exceed v (255 above 1023).
[[nodiscard]] int compand(int value);

// Codes one band of quantised coefficients (h rows of w samples, row r at [r * stride]), each row
// over w rounded up to a multiple of 8 with zeros past w, ending with the band-end code and
// zero bits to a whole byte. The byte length, or -1 when it does not fit in out.
[[nodiscard]] int64_t encode_band(const int16_t* band, ptrdiff_t stride, int w, int h, std::span<uint8_t> out);
// Decodes a band coded that way into h rows of `stride` (>= w rounded up to 8) samples, each
// value decompanded and times quantiser; no decompanding when `lossless`. The bytes the code
// took, or -1 (damaged: a run past the band, or no band-end code before the data ends).
[[nodiscard]] int64_t decode_band(std::span<const uint8_t> bits, int16_t* band, int stride, int h, int quantiser,
                                  bool lossless);

// The quantiser of highpass band b (1..9) for a channel (0 luma, else colour difference).
[[nodiscard]] int quantiser(int quality, int channel, int band);

}  // namespace cfhd
