// One CineForm frame into the frame it declares. The first four bytes give the container's
// width and height (kept small), the rest is the frame.
#include <vector>

#include "base/byte_reader.h"
#include "codecs/cineform.h"
#include "tests/fuzz/targets.h"

namespace {

constexpr size_t kGeometryBytes = 4;

}  // namespace

int fuzz_cineform_dec(const uint8_t* data, size_t size) {
  if (size < kGeometryBytes) return 0;
  base::ByteReader geometry(std::span<const uint8_t>(data, kGeometryBytes), base::ByteOrder::big);
  const int width = 1 + geometry.u16() % 1024;
  const int height = 1 + geometry.u16() % 256;
  CfhdDecoderPtr decoder = cfhd_decoder_create(width, height);
  fuzz::require(decoder != nullptr, "a small geometry gets a decoder");
  // Room for the largest layout (RGB), so that every declared format can be written.
  std::vector<uint16_t> frame(cfhd_decoded_samples(cfhd_rgb444, width, height));
  const std::span<const uint8_t> bytes(data + kGeometryBytes, size - kGeometryBytes);
  CfhdStreamInfo info;
  const int result = cfhd_decode_frame(decoder.get(), bytes, frame, &info);
  fuzz::require(result == 0 || result == -1 || result == -3, "the decoder returns one of its codes");
  if (result == 0) {
    fuzz::require(
        info.encoded_format == cfhd_yuv422 || info.encoded_format == cfhd_bayer || info.encoded_format == cfhd_rgb444,
        "a decoded frame has a format the decoder writes");
    // A second frame through the same decoder: buffers kept from the first must not leak into it.
    static_cast<void>(cfhd_decode_frame(decoder.get(), bytes, frame, nullptr));
  }
  return 0;
}

QUENRA_FUZZ_ENTRY(fuzz_cineform_dec)
