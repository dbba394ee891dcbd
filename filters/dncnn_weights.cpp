// The DCNN weights file: "DCNN", version 1, in_channels, features, layer count, then per layer
// a weight count, the weights [out][in][ky][kx], a bias count and the biases. Integers int32,
// weights float32, all little-endian. The file is outside data: every count is checked against
// the bytes that remain before anything is allocated for it.
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/byte_reader.h"
#include "base/diag.h"
#include "base/files.h"
#include "filters/dncnn.h"

namespace dncnn {

namespace {

constexpr char kMagic[4] = {'D', 'C', 'N', 'N'};
constexpr int32_t kVersion = 1;
// Four magic bytes and four int32 fields: 4 + 4 * 4 = 20. Used only in the refusal message; the
// reader itself detects a short header.
constexpr size_t kHeaderBytes = 20;
constexpr size_t kEmptyLayerBytes = 8;  // the two counts of a layer record

// Always returns -1, so a parser check can print its reason and leave in one statement. vsnprintf
// cuts a reason longer than 159 characters.
[[gnu::format(printf, 2, 3)]] int refuse(const char* path, const char* format, ...) {
  char reason[160];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(reason, sizeof reason, format, arguments);
  va_end(arguments);
  base::diag("DnCNN: refusing %s: %s\n", path, reason);
  return -1;
}

// The bit cast keeps the sign, so FF FF FF FF reads as -1 and the range checks can refuse it. The
// result means something only if reader.ok() holds afterwards.
int32_t read_int(base::ByteReader& reader) { return std::bit_cast<int32_t>(reader.u32()); }

// count float32 values; the caller has checked that they are there.
bool read_floats(base::ByteReader& reader, size_t count, std::vector<float>& out) {
  out.resize(count);
  for (float& value : out) value = std::bit_cast<float>(reader.u32());
  // An infinity or NaN is refused here, since one such weight would spread through the sums of the
  // layers. out is already filled by then; the caller drops the whole network.
  for (const float value : out) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// Shifting out the lowest byte first gives little-endian on any host: 576 (0x240) becomes 40 02 00
// 00.
void append_int(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

}  // namespace

// Everything is parsed into a local network that is moved to out at the very end, so a refused
// file leaves out as it was.
int parse_weights(std::span<const uint8_t> bytes, const char* path, Network& out) {
  base::ByteReader reader(bytes);
  const std::span<const uint8_t> magic = reader.bytes(4);
  const int32_t version = read_int(reader);
  // reader.ok() comes first so that memcmp never looks at a magic shorter than four bytes.
  if (!reader.ok() || std::memcmp(magic.data(), kMagic, 4) != 0 || version != kVersion) {
    base::diag("DnCNN: bad magic or version\n");
    return -1;
  }
  Network network;
  network.in_channels = read_int(reader);
  network.features = read_int(reader);
  const int32_t layer_count = read_int(reader);
  if (!reader.ok()) return refuse(path, "header shorter than %zu bytes", kHeaderBytes);
  // One input plane in, one residual plane out.
  if (network.in_channels != 1) return refuse(path, "%d input channels, not 1", network.in_channels);
  if (network.features < 1) return refuse(path, "%d features", network.features);
  if (layer_count < 2) return refuse(path, "%d layers, at least 2 are needed", layer_count);
  // Every layer takes at least its two counts, so 1000 layers need 8000 remaining bytes. This
  // bounds the resize below by the size of the file; the check above has already ruled out a
  // negative count.
  if (!reader.contains(reader.position(), size_t(layer_count), kEmptyLayerBytes)) {
    return refuse(path, "%d layers cannot fit in %zu bytes", layer_count, bytes.size());
  }
  network.layers.resize(size_t(layer_count));
  for (int32_t j = 0; j < layer_count; ++j) {
    Layer& layer = network.layers[size_t(j)];
    // The channel counts are derived, not stored per layer. With 64 features and 3 layers the
    // chain is 1 to 64, 64 to 64, 64 to 1, which calls for 576, 36864 and 576 weights.
    layer.in_channels = j == 0 ? network.in_channels : network.features;
    layer.out_channels = j == layer_count - 1 ? 1 : network.features;
    const int32_t weight_count = read_int(reader);
    if (!reader.ok()) return refuse(path, "layer %d is cut short", j);
    // out * in * 9 without overflow for an absurd feature count.
    if (weight_count % 9 != 0 || weight_count / 9 != int64_t(layer.out_channels) * layer.in_channels) {
      return refuse(path, "layer %d has %d weights, not %d x %d x 9", j, weight_count, layer.out_channels,
                    layer.in_channels);
    }
    // weight_count equals a positive product by now, so the cast to size_t cannot turn a negative
    // count into a huge one. read_floats allocates without checking, so this test must precede it.
    if (!reader.contains(reader.position(), size_t(weight_count), sizeof(float))) {
      return refuse(path, "layer %d is cut short", j);
    }
    if (!read_floats(reader, size_t(weight_count), layer.weights)) {
      return refuse(path, "layer %d has a weight that is not finite", j);
    }
    const int32_t bias_count = read_int(reader);
    if (!reader.ok()) return refuse(path, "layer %d is cut short", j);
    // Equality with out_channels also rules out zero and negative counts before the casts below.
    if (bias_count != layer.out_channels)
      return refuse(path, "layer %d has %d biases, not %d", j, bias_count, layer.out_channels);
    if (!reader.contains(reader.position(), size_t(bias_count), sizeof(float))) {
      return refuse(path, "layer %d is cut short", j);
    }
    if (!read_floats(reader, size_t(bias_count), layer.bias)) {
      return refuse(path, "layer %d has a bias that is not finite", j);
    }
  }
  // Leftover bytes mean the header and the contents disagree, for example a layer count that is
  // too small.
  if (reader.remaining() != 0) {
    return refuse(path, "%zu bytes follow the last layer", reader.remaining());
  }
  out = std::move(network);
  return 0;
}

int read_weights(const char* path, Network& out) {
  std::vector<uint8_t> bytes;
  if (!path || !base::read_file(path, bytes)) {
    base::diag("DnCNN: cannot open %s\n", path ? path : "(null)");
    return -1;
  }
  return parse_weights(bytes, path, out);
}

// Writes the layout parse_weights reads, with floats kept bit for bit. Nothing is validated:
// counts come from the vector sizes, so a network whose sizes do not match its channels is written
// but refused when parsed.
std::vector<uint8_t> serialize_weights(const Network& network) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  append_int(out, uint32_t(kVersion));
  append_int(out, uint32_t(network.in_channels));
  append_int(out, uint32_t(network.features));
  append_int(out, uint32_t(network.layers.size()));
  for (const Layer& layer : network.layers) {
    append_int(out, uint32_t(layer.weights.size()));
    for (const float w : layer.weights) append_int(out, std::bit_cast<uint32_t>(w));
    append_int(out, uint32_t(layer.bias.size()));
    for (const float b : layer.bias) append_int(out, std::bit_cast<uint32_t>(b));
  }
  return out;
}

}  // namespace dncnn
