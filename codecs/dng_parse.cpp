// TIFF/DNG structure: the header, IFD0, its SubIFDs, and the choice of the raw image IFD.
#include <algorithm>

#include "base/files.h"
#include "codecs/dng.h"
#include "codecs/dng_ifd.h"
#include "codecs/tiff_tags.h"

namespace dng_internal {

namespace {

// Turns the bytes of a TIFF/DNG file into one image description. dng_parse loads the file and
// passes it to dng_parse_bytes, which fixes the byte order and checks the magic number before
// anything else is read. choose_image then runs parse_ifd on IFD0 and, when needed, on its
// SubIFDs, and copies out the winner with some values filled in from IFD0. Each directory entry
// passes through Entry, whose valid() must be checked before its values are used. Failure is -1,
// and the caller's info is written only on success.
enum TiffType : uint16_t {
  kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSByte = 6, kUndefined = 7,
  kSShort = 8, kSLong = 9, kSRational = 10, kFloat = 11, kDouble = 12, kIfd = 13,
};

// 0 marks an unknown type; Entry then stays invalid, since the length of its values cannot be
// computed.
size_t type_size(uint16_t type) {
  switch (type) {
    case kByte: case kAscii: case kSByte: case kUndefined: return 1;
    case kShort: case kSShort: return 2;
    case kLong: case kSLong: case kFloat: case kIfd: return 4;
    case kRational: case kSRational: case kDouble: return 8;
    default: return 0;
  }
}

// One directory entry with its values located (inline or out of line) and bounds-checked.
class Entry {
 public:
  // An entry is tag (2 bytes), type (2), count (4) and a 4-byte field that holds the values
  // themselves or their file offset.
  Entry(const base::ByteReader& file, size_t entry_offset) {
    base::ByteReader r = file.sub_reader(entry_offset, 12);
    tag = r.u16();
    type = r.u16();
    count = r.u32();
    const size_t element = type_size(type);
    const auto total = base::checked_mul(count, element);
    if (!r.ok() || element == 0 || !total) return;
    // Values of four bytes or less sit in the entry itself: two SHORTs (4 bytes) are inline, three
    // (6 bytes) are reached through the offset.
    const size_t offset = *total <= 4 ? entry_offset + 8 : file.sub_reader(entry_offset + 8, 4).u32();
    values_ = file.sub_reader(offset, *total);
    valid_ = values_.ok() && count > 0;
  }

  uint16_t tag = 0;
  uint16_t type = 0;
  // Raw from the file and set even when the entry is invalid.
  uint32_t count = 0;

  [[nodiscard]] bool valid() const { return valid_; }

  // Element i as an unsigned integer (integer types only; 0 otherwise).
  [[nodiscard]] uint64_t integer(size_t i) const {
    base::ByteReader r = values_;
    const size_t element = type_size(type);
    r.seek(i * element);
    switch (type) {
      case kByte: case kUndefined: case kSByte: return r.u8();
      case kShort: case kSShort: return r.u16();
      case kLong: case kSLong: case kIfd: return r.u32();
      default: return 0;
    }
  }
  [[nodiscard]] uint64_t first() const { return integer(0); }

  // Rational element i as numerator / denominator, or fallback for a zero denominator.
  [[nodiscard]] double rational(size_t i, double fallback) const {
    base::ByteReader r = values_;
    r.seek(i * 8);
    const uint32_t num = r.u32(), den = r.u32();
    if (den == 0) return fallback;
    if (type == kSRational) return double(int32_t(num)) / double(int32_t(den));
    return double(num) / double(den);
  }

  // Call only on a valid entry: the bounds check in the constructor is what keeps count, and so
  // this allocation, within the size of the file.
  [[nodiscard]] std::vector<uint64_t> integers() const {
    std::vector<uint64_t> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = integer(i);
    return out;
  }

  [[nodiscard]] base::ByteReader bytes() const { return values_; }

 private:
  base::ByteReader values_;
  bool valid_ = false;
};

// Pattern bytes are 0 red, 1 green, 2 blue in row order, so 1 0 2 1 is GR over BG, GRBG. An
// unlisted pattern counts as RGGB.
int cfa_code(base::ByteReader pattern) {
  const uint8_t p[4] = {pattern.u8(), pattern.u8(), pattern.u8(), pattern.u8()};
  if (p[0] == 1 && p[1] == 0 && p[2] == 2 && p[3] == 1) return cfa_grbg;
  if (p[0] == 1 && p[1] == 2 && p[2] == 0 && p[3] == 1) return cfa_gbrg;
  if (p[0] == 2 && p[1] == 1 && p[2] == 1 && p[3] == 0) return cfa_bggr;
  return cfa_rggb;
}

bool is_structural(uint16_t tag) {
  switch (tag) {
    case tiff::image_width: case tiff::image_length: case tiff::bits_per_sample:
    case tiff::compression: case tiff::strip_offsets: case tiff::rows_per_strip:
    case tiff::strip_byte_counts: case tiff::tile_width: case tiff::tile_length:
    case tiff::tile_offsets: case tiff::tile_byte_counts: case tiff::sub_ifds:
      return true;
    default:
      return false;
  }
}

// Saturates instead of wrapping, so a huge unsigned width such as 4000000000 becomes 2147483647
// and not a negative number.
int clamp_int(uint64_t v) { return int(std::min<uint64_t>(v, uint64_t(INT32_MAX))); }

}  // namespace

// The result counts only when parsed is true; an early return can leave image partly filled.
IfdFields parse_ifd(const base::ByteReader& file, uint64_t offset) {
  IfdFields fields;
  base::ByteReader header = file.sub_reader(size_t(offset), 2);
  const int entry_count = header.u16();
  if (!header.ok() || entry_count < 1 || entry_count > kMaxIfdEntries) return fields;
  // Checks the whole entry table at once, before any entry is read. The link to a next IFD that
  // follows the table is not used.
  if (!file.contains(size_t(offset) + 2, size_t(entry_count), 12)) return fields;

  DngImageInfo& info = fields.image;
  info.big_endian = file.order() == base::ByteOrder::big;
  std::vector<uint64_t> strip_offsets, strip_counts, tile_offsets, tile_counts;
  for (int i = 0; i < entry_count; ++i) {
    const Entry e(file, size_t(offset) + 2 + 12 * size_t(i));
    if (!e.valid()) {
      // A geometry or layout tag whose values lie outside the file makes the image unreadable;
      // guessing a default (compression 1, say) would deliver garbage.
      if (is_structural(e.tag)) return fields;
      continue;
    }
    switch (e.tag) {
      case tiff::new_subfile_type: info.full_resolution = e.first() == 0; break;
      case tiff::image_width: info.width = clamp_int(e.first()); break;
      case tiff::image_length: info.height = clamp_int(e.first()); break;
      case tiff::bits_per_sample: info.bits_per_sample = clamp_int(e.first()); break;
      case tiff::compression: info.compression = clamp_int(e.first()); break;
      case tiff::strip_offsets: strip_offsets = e.integers(); break;
      case tiff::rows_per_strip: info.rows_per_strip = clamp_int(e.first()); break;
      case tiff::strip_byte_counts: strip_counts = e.integers(); break;
      case tiff::tile_width: info.tile_width = clamp_int(e.first()); break;
      case tiff::tile_length: info.tile_length = clamp_int(e.first()); break;
      case tiff::tile_offsets: tile_offsets = e.integers(); break;
      case tiff::tile_byte_counts: tile_counts = e.integers(); break;
      case tiff::sub_ifds:
        fields.sub_ifds = e.integers();
        // Bounds how many directories choose_image will parse for one file.
        if (fields.sub_ifds.size() > size_t(kMaxSubIfds)) fields.sub_ifds.resize(kMaxSubIfds);
        break;
      case tiff::cfa_pattern:
        if (e.count >= 4) info.cfa = cfa_code(e.bytes());
        break;
      case tiff::black_level:
        // Only the first value is kept. A rational loses its fraction (1025/2 gives 512) and a
        // negative one becomes 0.
        info.black_level = (e.type == kRational || e.type == kSRational)
                               ? clamp_int(uint64_t(std::max(0.0, e.rational(0, 0.0))))
                               : clamp_int(e.first());
        break;
      case tiff::white_level:
        info.white_level = clamp_int(e.first());
        // Lets choose_image tell a level stated in the file from one it must derive from the bit
        // depth.
        info.white_level_present = true;
        break;
      case tiff::as_shot_neutral:
        if (e.count >= 3 && (e.type == kRational || e.type == kSRational)) {
          // A zero denominator gives a neutral 1.0 for that channel.
          for (int c = 0; c < 3; ++c) info.as_shot_neutral[c] = float(e.rational(size_t(c), 1.0));
          info.as_shot_neutral_present = true;
        }
        break;
      default: break;
    }
  }
  // Segments: offsets decide how many there are; a missing byte count is 0.
  const auto segments = [](const std::vector<uint64_t>& offsets, const std::vector<uint64_t>& counts) {
    std::vector<DngSegment> out(offsets.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = {offsets[i], i < counts.size() ? counts[i] : 0};
    return out;
  };
  // Paired only after the loop, because offsets and byte counts are separate tags and both must
  // have been collected.
  info.strips = segments(strip_offsets, strip_counts);
  info.tiles = segments(tile_offsets, tile_counts);
  fields.parsed = true;
  return fields;
}

}  // namespace dng_internal

namespace {

// The raw image: IFD0 when it is a full-resolution image, else the first full-resolution
// SubIFD with image data, else the first SubIFD with image data, else IFD0 if it has any.
int choose_image(const base::ByteReader& file, DngImageInfo* info) {
  using dng_internal::parse_ifd;
  base::ByteReader header = file.sub_reader(4, 4);
  const uint32_t ifd0_offset = header.u32();
  const auto ifd0 = parse_ifd(file, ifd0_offset);
  if (!ifd0.parsed) return -1;
  const auto has_data = [](const DngImageInfo& i) {
    return i.width > 0 && (!i.strips.empty() || !i.tiles.empty());
  };

  const DngImageInfo* chosen = nullptr;
  // Declared outside the branch because chosen may point into it until the copy into info.
  dng_internal::IfdFields sub_choice;
  if (ifd0.image.full_resolution && has_data(ifd0.image)) {
    chosen = &ifd0.image;
  } else {
    for (const uint64_t sub_offset : ifd0.sub_ifds) {
      // A SubIFD pointing back at IFD0 would only repeat it. SubIFDs of SubIFDs are not followed,
      // so a cycle of offsets cannot loop.
      if (sub_offset == ifd0_offset) continue;
      auto sub = parse_ifd(file, sub_offset);
      if (!sub.parsed || !has_data(sub.image)) continue;
      // With a reduced image first and a full-resolution one second, the first is held, then
      // replaced; the search stops there.
      const bool better = !sub_choice.parsed || (sub.image.full_resolution && !sub_choice.image.full_resolution);
      if (better) sub_choice = std::move(sub);
      if (sub_choice.image.full_resolution) break;
    }
    if (sub_choice.parsed) chosen = &sub_choice.image;
    else if (has_data(ifd0.image)) chosen = &ifd0.image;
  }
  if (!chosen) return -1;

  *info = *chosen;
  // The first SubIFD listed, even when another image was chosen.
  info->sub_ifd_offset = ifd0.sub_ifds.empty() ? 0 : ifd0.sub_ifds.front();
  // IFD0's neutral overrides the chosen image's own; without one in IFD0, the SubIFD's value
  // stands.
  if (ifd0.image.as_shot_neutral_present) {
    std::copy(std::begin(ifd0.image.as_shot_neutral), std::end(ifd0.image.as_shot_neutral),
              info->as_shot_neutral);
    info->as_shot_neutral_present = true;
  }
  if (!info->white_level_present) {
    // Without a WhiteLevel tag the white is the largest code: 14 bits give 16383. The clamp keeps
    // the shift in range, so depths above 16 give 65535.
    const int bits = std::clamp(info->bits_per_sample, 0, 16);
    info->white_level = int((1u << bits) - 1u);
  }
  return 0;
}

}  // namespace

int dng_parse_bytes(const uint8_t* data, size_t size, DngImageInfo* info) {
  if (!data || !info || size < 8) return -1;
  base::ByteReader file(std::span<const uint8_t>(data, size));
  const uint8_t b0 = data[0], b1 = data[1];
  if (b0 == 'I' && b1 == 'I') file.set_order(base::ByteOrder::little);
  else if (b0 == 'M' && b1 == 'M') file.set_order(base::ByteOrder::big);
  else return -1;
  base::ByteReader header = file;
  header.seek(2);
  // Read in the order just set, so a wrong byte order mark fails here too. BigTIFF, which has 43,
  // is refused.
  if (header.u16() != 42) return -1;
  DngImageInfo parsed;
  if (choose_image(file, &parsed) != 0) return -1;
  // Width needs no lower check, since choose_image accepts only images with a positive one. The
  // product is taken in 64 bits so that it cannot overflow before the comparison.
  if (parsed.width > dng_internal::kMaxDimension || parsed.height <= 0 ||
      parsed.height > dng_internal::kMaxDimension ||
      uint64_t(parsed.width) * uint64_t(parsed.height) > dng_internal::kMaxFrameSamples) {
    return -1;
  }
  *info = std::move(parsed);
  return 0;
}

// Reads the whole file into memory. Strips and tiles are kept as file offsets, not pointers, so
// they stay meaningful after the buffer is gone.
int dng_parse(const char* path, DngImageInfo* info) {
  std::vector<uint8_t> bytes;
  if (!path || !base::read_file(path, bytes)) return -1;
  return dng_parse_bytes(bytes.data(), bytes.size(), info);
}
