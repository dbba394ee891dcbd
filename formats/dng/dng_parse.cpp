// TIFF/DNG structure: the header, IFD0, its SubIFDs, and the choice of the raw image IFD.
#include <algorithm>

#include "base/files.h"
#include "formats/dng/dng.h"
#include "formats/tiff/tiff_ifd.h"
#include "formats/tiff/tiff_tags.h"
#include "formats/tiff_writer.h"

namespace dng_internal {

namespace {

using tiff::TiffType;

// One directory entry with its values located (inline or out of line) and bounds-checked.
class Entry {
 public:
  Entry(const base::ByteReader& file, const tiff::IfdEntry& entry)
      : tag(entry.tag), type(TiffType(entry.type)), count(entry.count) {
    const size_t element = tiff::type_size(entry.type);
    const auto total = base::checked_mul(count, element);
    if (element == 0 || !total) return;
    const uint64_t offset = *total <= 4 ? entry.field_offset : entry.value_offset;
    values_ = file.sub_reader(size_t(offset), *total);
    valid_ = values_.ok() && count > 0;
  }

  uint16_t tag = 0;
  TiffType type = {};
  uint32_t count = 0;

  [[nodiscard]] bool valid() const { return valid_; }

  // Element i as an unsigned integer (integer types only; 0 otherwise).
  [[nodiscard]] uint64_t integer(size_t i) const {
    base::ByteReader r = values_;
    const size_t element = tiff::type_size(uint16_t(type));
    r.seek(i * element);
    switch (type) {
      case TiffType::byte:
      case TiffType::undefined:
      case TiffType::sbyte:
        return r.u8();
      case TiffType::short_:
      case TiffType::sshort:
        return r.u16();
      case TiffType::long_:
      case TiffType::slong:
      case TiffType::ifd:
        return r.u32();
      default:
        return 0;
    }
  }
  [[nodiscard]] uint64_t first() const { return integer(0); }

  // Rational element i as numerator / denominator, or fallback for a zero denominator.
  [[nodiscard]] double rational(size_t i, double fallback) const {
    base::ByteReader r = values_;
    r.seek(i * 8);
    const uint32_t num = r.u32(), den = r.u32();
    if (den == 0) return fallback;
    if (type == TiffType::srational) return double(int32_t(num)) / double(int32_t(den));
    return double(num) / double(den);
  }

  // Element i of an integer or rational entry as a number (0 for other types).
  [[nodiscard]] double number(size_t i) const {
    return type == TiffType::rational || type == TiffType::srational ? rational(i, 0.0) : double(integer(i));
  }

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

int cfa_code(base::ByteReader pattern) {
  const uint8_t p[4] = {pattern.u8(), pattern.u8(), pattern.u8(), pattern.u8()};
  if (p[0] == 1 && p[1] == 0 && p[2] == 2 && p[3] == 1) return cfa_grbg;
  if (p[0] == 1 && p[1] == 2 && p[2] == 0 && p[3] == 1) return cfa_gbrg;
  if (p[0] == 2 && p[1] == 1 && p[2] == 1 && p[3] == 0) return cfa_bggr;
  return cfa_rggb;
}

bool is_structural(uint16_t tag) {
  switch (tag) {
    case tiff::image_width:
    case tiff::image_length:
    case tiff::bits_per_sample:
    case tiff::compression:
    case tiff::strip_offsets:
    case tiff::rows_per_strip:
    case tiff::strip_byte_counts:
    case tiff::tile_width:
    case tiff::tile_length:
    case tiff::tile_offsets:
    case tiff::tile_byte_counts:
    case tiff::sub_ifds:
      return true;
    default:
      return false;
  }
}

int clamp_int(uint64_t v) { return int(std::min<uint64_t>(v, uint64_t(INT32_MAX))); }

// An ASCII tag up to its first NUL, trailing blanks dropped (cameras pad Make and Model).
std::string ascii(const Entry& e) {
  base::ByteReader r = e.bytes();
  std::string text;
  for (size_t i = 0; i < e.count && text.size() < kMaxCameraName; ++i) {
    const char c = char(r.u8());
    if (c == '\0') break;
    text.push_back(c);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The black-level tags of one IFD as found; they combine only once all are read.
struct BlackTags {
  int rows = 1, cols = 1;  // BlackLevelRepeatDim
  std::vector<double> levels, delta_h, delta_v;
};

std::vector<double> numbers(const Entry& e) {
  std::vector<double> out(e.count);
  for (size_t i = 0; i < out.size(); ++i) out[i] = e.number(i);
  return out;
}

// Mean of values[i] over the indices i of the given parity; 0 without any.
double parity_mean(const std::vector<double>& values, size_t parity) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = parity; i < values.size(); i += 2, ++n) sum += values[i];
  return n ? sum / double(n) : 0.0;
}

// The black level of each site of the 2 x 2 quad: the repeat pattern's values averaged over
// the positions of that site (2 rows x 2 cols of repeats hold every parity equally), plus the
// mean column and row deltas of that site. A pattern with fewer values than it claims counts
// as its first value alone.
void site_blacks(const BlackTags& t, float site[4]) {
  const bool repeat_ok = t.rows >= 1 && t.cols >= 1 && t.rows <= kMaxBlackRepeat && t.cols <= kMaxBlackRepeat &&
                         t.levels.size() >= size_t(t.rows) * size_t(t.cols);
  const int rows = repeat_ok ? t.rows : 1, cols = repeat_ok ? t.cols : 1;
  for (int sy = 0; sy < 2; ++sy)
    for (int sx = 0; sx < 2; ++sx) {
      double sum = 0;
      int n = 0;
      for (int y = sy; y < 2 * rows; y += 2)
        for (int x = sx; x < 2 * cols; x += 2, ++n)
          sum += t.levels.empty() ? 0.0 : t.levels[size_t(y % rows) * size_t(cols) + size_t(x % cols)];
      const double black = sum / n + parity_mean(t.delta_h, size_t(sx)) + parity_mean(t.delta_v, size_t(sy));
      site[2 * sy + sx] = float(std::max(0.0, black));
    }
}

}  // namespace

IfdFields parse_ifd(const base::ByteReader& file, uint64_t offset) {
  IfdFields fields;
  const std::vector<tiff::IfdEntry> entries = tiff::read_ifd(file, offset);
  if (entries.empty()) return fields;

  DngImageInfo& info = fields.image;
  info.big_endian = file.order() == base::ByteOrder::big;
  std::vector<uint64_t> strip_offsets, strip_counts, tile_offsets, tile_counts;
  BlackTags black;
  for (const tiff::IfdEntry& entry : entries) {
    const Entry e(file, entry);
    if (!e.valid()) {
      // A geometry or layout tag whose values lie outside the file makes the image unreadable;
      // guessing a default (compression 1, say) would deliver garbage.
      if (is_structural(e.tag)) return fields;
      continue;
    }
    switch (e.tag) {
      case tiff::new_subfile_type:
        info.full_resolution = e.first() == 0;
        break;
      case tiff::image_width:
        info.width = clamp_int(e.first());
        break;
      case tiff::image_length:
        info.height = clamp_int(e.first());
        break;
      case tiff::bits_per_sample:
        info.bits_per_sample = clamp_int(e.first());
        break;
      case tiff::compression:
        info.compression = clamp_int(e.first());
        break;
      case tiff::strip_offsets:
        strip_offsets = e.integers();
        break;
      case tiff::rows_per_strip:
        info.rows_per_strip = clamp_int(e.first());
        break;
      case tiff::strip_byte_counts:
        strip_counts = e.integers();
        break;
      case tiff::tile_width:
        info.tile_width = clamp_int(e.first());
        break;
      case tiff::tile_length:
        info.tile_length = clamp_int(e.first());
        break;
      case tiff::tile_offsets:
        tile_offsets = e.integers();
        break;
      case tiff::tile_byte_counts:
        tile_counts = e.integers();
        break;
      case tiff::sub_ifds:
        fields.sub_ifds = e.integers();
        if (fields.sub_ifds.size() > size_t(kMaxSubIfds)) fields.sub_ifds.resize(kMaxSubIfds);
        break;
      case tiff::cfa_pattern:
        if (e.count >= 4) info.cfa = cfa_code(e.bytes());
        break;
      case tiff::black_level:
        info.black_level = (e.type == TiffType::rational || e.type == TiffType::srational)
                               ? clamp_int(uint64_t(std::max(0.0, e.rational(0, 0.0))))
                               : clamp_int(e.first());
        black.levels = numbers(e);
        break;
      case tiff::black_level_repeat_dim:
        if (e.count >= 2) {
          black.rows = clamp_int(e.integer(0));
          black.cols = clamp_int(e.integer(1));
        }
        break;
      case tiff::black_level_delta_h:
        black.delta_h = numbers(e);
        break;
      case tiff::black_level_delta_v:
        black.delta_v = numbers(e);
        break;
      case tiff::make:
        if (e.type == TiffType::ascii) info.make = ascii(e);
        break;
      case tiff::model:
        if (e.type == TiffType::ascii) info.model = ascii(e);
        break;
      case tiff::exif_ifd:
        fields.exif_ifd = e.first();
        break;
      // ISOSpeedRatings holds 65535 for ISO beyond its range; the Exif 2.3 tags then carry it.
      case tiff::iso_speed_ratings:
        info.iso = clamp_int(e.first());
        break;
      case tiff::recommended_exposure_index:
      case tiff::iso_speed:
        if (info.iso == 0 || info.iso == 65535) info.iso = clamp_int(e.first());
        break;
      case tiff::white_level:
        info.white_level = clamp_int(e.first());
        info.white_level_present = true;
        break;
      case tiff::as_shot_neutral:
        if (e.count >= 3 && (e.type == TiffType::rational || e.type == TiffType::srational)) {
          for (int c = 0; c < 3; ++c) info.as_shot_neutral[c] = float(e.rational(size_t(c), 1.0));
          info.as_shot_neutral_present = true;
        }
        break;
      default:
        break;
    }
  }
  // Segments: offsets decide how many there are; a missing byte count is 0.
  const auto segments = [](const std::vector<uint64_t>& offsets, const std::vector<uint64_t>& counts) {
    std::vector<DngSegment> out(offsets.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = {offsets[i], i < counts.size() ? counts[i] : 0};
    return out;
  };
  info.strips = segments(strip_offsets, strip_counts);
  info.tiles = segments(tile_offsets, tile_counts);
  site_blacks(black, info.site_black);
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
  const auto has_data = [](const DngImageInfo& i) { return i.width > 0 && (!i.strips.empty() || !i.tiles.empty()); };

  const DngImageInfo* chosen = nullptr;
  dng_internal::IfdFields sub_choice;
  if (ifd0.image.full_resolution && has_data(ifd0.image)) {
    chosen = &ifd0.image;
  } else {
    for (const uint64_t sub_offset : ifd0.sub_ifds) {
      if (sub_offset == ifd0_offset) continue;
      auto sub = parse_ifd(file, sub_offset);
      if (!sub.parsed || !has_data(sub.image)) continue;
      const bool better = !sub_choice.parsed || (sub.image.full_resolution && !sub_choice.image.full_resolution);
      if (better) sub_choice = std::move(sub);
      if (sub_choice.image.full_resolution) break;
    }
    if (sub_choice.parsed)
      chosen = &sub_choice.image;
    else if (has_data(ifd0.image))
      chosen = &ifd0.image;
  }
  if (!chosen) return -1;

  *info = *chosen;
  info->sub_ifd_offset = ifd0.sub_ifds.empty() ? 0 : ifd0.sub_ifds.front();
  // Make and Model live in IFD0, the ISO in its Exif IFD (some writers put it in IFD0).
  info->make = ifd0.image.make;
  info->model = ifd0.image.model;
  info->iso = ifd0.image.iso;
  if (ifd0.exif_ifd != 0 && ifd0.exif_ifd != ifd0_offset) {
    const auto exif = parse_ifd(file, ifd0.exif_ifd);
    if (exif.parsed && exif.image.iso != 0) info->iso = exif.image.iso;
  }
  if (ifd0.image.as_shot_neutral_present) {
    std::copy(std::begin(ifd0.image.as_shot_neutral), std::end(ifd0.image.as_shot_neutral), info->as_shot_neutral);
    info->as_shot_neutral_present = true;
  }
  if (!info->white_level_present) {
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
  if (b0 == 'I' && b1 == 'I')
    file.set_order(base::ByteOrder::little);
  else if (b0 == 'M' && b1 == 'M')
    file.set_order(base::ByteOrder::big);
  else
    return -1;
  base::ByteReader header = file;
  header.seek(2);
  if (header.u16() != 42) return -1;
  DngImageInfo parsed;
  if (choose_image(file, &parsed) != 0) return -1;
  if (parsed.width > dng_internal::kMaxDimension || parsed.height <= 0 || parsed.height > dng_internal::kMaxDimension ||
      uint64_t(parsed.width) * uint64_t(parsed.height) > dng_internal::kMaxFrameSamples) {
    return -1;
  }
  *info = std::move(parsed);
  return 0;
}

int dng_parse(const char* path, DngImageInfo* info) {
  std::vector<uint8_t> bytes;
  if (!path || !base::read_file(path, bytes)) return -1;
  return dng_parse_bytes(bytes.data(), bytes.size(), info);
}
