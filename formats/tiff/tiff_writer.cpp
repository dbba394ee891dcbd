/*
 * Assembles a whole TIFF file in memory and, on top of that, a single-directory uncompressed CFA
 * frame as DNG. The builder keeps each entry's payload already encoded in the file's byte order;
 * entries that hold file offsets get zero placeholders and remember which blocks or directories
 * they point to. Only finish knows the layout: it places directories and blocks, replaces the
 * placeholders and writes the bytes. build_dng_frame fills the tags, packs the samples into strips
 * and runs that sequence.
 */
#include "formats/tiff_writer.h"

#include <algorithm>
#include <cmath>

#include "formats/tiff/tiff_ifd.h"
#include "formats/tiff/tiff_tags.h"

namespace tiff {
namespace {

class Writer {
 public:
  explicit Writer(bool big_endian) : big_endian_(big_endian) {}

  void u8(uint8_t v) { bytes_.push_back(v); }
  void u16(uint16_t v) {
    if (big_endian_) {
      u8(uint8_t(v >> 8));
      u8(uint8_t(v));
    } else {
      u8(uint8_t(v));
      u8(uint8_t(v >> 8));
    }
  }
  void u32(uint32_t v) {
    if (big_endian_) {
      u16(uint16_t(v >> 16));
      u16(uint16_t(v));
    } else {
      u16(uint16_t(v));
      u16(uint16_t(v >> 16));
    }
  }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  bool big_endian_;
  std::vector<uint8_t> bytes_;
};

size_t word_align(size_t n) { return (n + 1) & ~size_t(1); }

}  // namespace

// IFD0 exists from the start, so index 0 is usable without add_ifd and finish can rely on
// ifd_offsets[0].
TiffBuilder::TiffBuilder(bool big_endian) : big_endian_(big_endian) { ifds_.emplace_back(); }

int TiffBuilder::add_ifd() {
  ifds_.emplace_back();
  return int(ifds_.size()) - 1;
}

// Setting a tag twice replaces it, so a directory holds no duplicates. The reference points into a
// vector and is valid only until another entry is added to or removed from the same directory.
TiffBuilder::Entry& TiffBuilder::entry(int ifd, uint16_t tag) {
  auto& entries = ifds_.at(size_t(ifd)).entries;
  for (auto& e : entries) {
    if (e.tag == tag) {
      // The reset also drops the segment list and child links; left in place, they would make
      // finish overwrite the new payload with offsets.
      e = Entry{tag, e.type, 0, {}, -1, {}};
      return e;
    }
  }
  entries.push_back(Entry{tag, TiffType::byte, 0, {}, -1, {}});
  return entries.back();
}

void TiffBuilder::set(int ifd, uint16_t tag, TiffType type, const std::vector<uint32_t>& values) {
  Entry& e = entry(ifd, tag);
  e.type = type;
  Writer w(big_endian_);
  for (const uint32_t v : values) {
    // The type's size picks the width, and higher bits of v are dropped. Negative values arrive as
    // two's complement in the uint32_t and are stored unchanged.
    switch (type_size(uint16_t(type))) {
      case 1:
        w.u8(uint8_t(v));
        break;
      case 2:
        w.u16(uint16_t(v));
        break;
      default:
        w.u32(v);
        break;  // rationals: numerator and denominator in turn
    }
  }
  const bool rational = type == TiffType::rational || type == TiffType::srational;
  // A rational takes two values, so the 18 numbers of a 3 x 3 matrix give a count of 9.
  e.count = uint32_t(rational ? values.size() / 2 : values.size());
  e.payload = w.take();
}

void TiffBuilder::set_ascii(int ifd, uint16_t tag, const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  // The terminating zero is part of the value and its count: "AB" is stored as 3 bytes.
  bytes.push_back(0);
  set_bytes(ifd, tag, TiffType::ascii, bytes);
}

// The bytes are stored as given, so multi-byte types must already be in the file's byte order.
void TiffBuilder::set_bytes(int ifd, uint16_t tag, TiffType type, const std::vector<uint8_t>& bytes) {
  Entry& e = entry(ifd, tag);
  e.type = type;
  e.count = uint32_t(bytes.size() / type_size(uint16_t(type)));
  e.payload = bytes;
}

void TiffBuilder::set_segments(int ifd, uint16_t offsets_tag, uint16_t counts_tag,
                               const std::vector<std::vector<uint8_t>>& blocks) {
  std::vector<uint32_t> counts;
  counts.reserve(blocks.size());
  for (const auto& block : blocks) counts.push_back(uint32_t(block.size()));
  set(ifd, counts_tag, TiffType::long_, counts);

  segments_.push_back(blocks);
  Entry& offsets = entry(ifd, offsets_tag);
  offsets.type = TiffType::long_;
  offsets.count = uint32_t(blocks.size());
  // Four zero bytes per block give the payload its final size, which lets finish compute the
  // layout before any offset is known.
  offsets.payload.assign(blocks.size() * 4, 0);
  offsets.segment_list = int(segments_.size()) - 1;
}

void TiffBuilder::link_sub_ifds(int parent, const std::vector<int>& children) { link_ifds(parent, sub_ifds, children); }

void TiffBuilder::remove(int ifd, uint16_t tag) {
  std::erase_if(ifds_.at(size_t(ifd)).entries, [tag](const Entry& e) { return e.tag == tag; });
}

// Children are indices from add_ifd, resolved only in finish, so a child may still gain entries
// after it is linked. Each index must exist by then, as finish does not check it.
void TiffBuilder::link_ifds(int parent, uint16_t tag, const std::vector<int>& children) {
  Entry& e = entry(parent, tag);
  e.type = TiffType::long_;
  e.count = uint32_t(children.size());
  e.payload.assign(children.size() * 4, 0);
  e.sub_ifds = children;
}

std::vector<uint8_t> TiffBuilder::finish() const {
  // The entries in tag order, with the payloads that hold file offsets patched once the
  // offsets are known.
  std::vector<std::vector<Entry>> sorted;
  // Sorting works on copies, as TIFF wants entries in ascending tag order while the builder itself
  // stays unchanged and can be finished again.
  for (const Ifd& ifd : ifds_) {
    std::vector<Entry>& entries = sorted.emplace_back(ifd.entries);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  }
  // The records only borrow the payloads as spans, so they are built anew after patching instead
  // of being kept from the sizing pass.
  const auto records = [](const std::vector<Entry>& entries) {
    std::vector<IfdRecord> out;
    for (const Entry& e : entries) out.push_back({e.tag, uint16_t(e.type), e.count, e.payload});
    return out;
  };
  // Where every IFD and every segment starts.
  std::vector<size_t> ifd_offsets;
  // The first directory follows the 8-byte header. ifd_size is always even, so every directory
  // starts on an even offset.
  size_t cursor = 8;
  for (const std::vector<Entry>& entries : sorted) {
    ifd_offsets.push_back(cursor);
    cursor += ifd_size(records(entries));
  }
  // Segments follow back to back, as cameras write them: readers that take uncompressed strips
  // as one run from the first offset read them correctly.
  std::vector<std::vector<size_t>> segment_offsets;
  for (const auto& blocks : segments_) {
    auto& offsets = segment_offsets.emplace_back();
    for (const auto& block : blocks) {
      offsets.push_back(cursor);
      // Blocks get no padding, so one that follows an odd-length block starts at an odd offset;
      // only the end of the file is rounded up to even.
      cursor += block.size();
    }
  }

  std::vector<uint8_t> out(word_align(cursor), 0);
  write_header(big_endian_, uint32_t(ifd_offsets[0]), out);
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (Entry& e : sorted[i]) {
      std::vector<size_t> targets;
      if (e.segment_list >= 0) targets = segment_offsets[size_t(e.segment_list)];
      for (const int child : e.sub_ifds) targets.push_back(ifd_offsets[size_t(child)]);
      // Entries without links keep their payload. For the others the new payload has the
      // placeholder's length, 4 bytes per target, so the offsets computed above still hold.
      if (targets.empty()) continue;
      Writer patched(big_endian_);
      for (const size_t target : targets) patched.u32(uint32_t(target));
      e.payload = patched.take();
    }
    write_ifd(records(sorted[i]), ifd_offsets[i], big_endian_, out);
  }
  for (size_t s = 0; s < segments_.size(); ++s) {
    for (size_t b = 0; b < segments_[s].size(); ++b) {
      std::copy(segments_[s][b].begin(), segments_[s][b].end(), out.begin() + std::ptrdiff_t(segment_offsets[s][b]));
    }
  }
  return out;
}

// Depths below 16 are packed most significant bit first whatever the byte order: the 12-bit
// samples 0xABC and 0x123 become AB C1 23. Only 16-bit samples follow big_endian.
std::vector<uint8_t> pack_uncompressed(const uint16_t* samples, size_t row_length, size_t rows, int bits,
                                       bool big_endian) {
  std::vector<uint8_t> out;
  if (bits == 16) {
    out.reserve(row_length * rows * 2);
    for (size_t i = 0; i < row_length * rows; ++i) {
      const uint16_t v = samples[i];
      out.push_back(uint8_t(big_endian ? v >> 8 : v));
      out.push_back(uint8_t(big_endian ? v : v >> 8));
    }
    return out;
  }
  // Each row starts on a byte boundary: 3 samples of 12 bits take 36 bits, hence 5 bytes, the last
  // 4 bits staying zero.
  const size_t row_bytes = (row_length * size_t(bits) + 7) / 8;
  out.assign(row_bytes * rows, 0);
  for (size_t y = 0; y < rows; ++y) {
    uint8_t* row = out.data() + y * row_bytes;
    size_t bit = 0;
    for (size_t x = 0; x < row_length; ++x) {
      const uint32_t v = samples[y * row_length + x] & ((1u << bits) - 1);
      for (int b = bits - 1; b >= 0; --b, ++bit) {
        if ((v >> b) & 1u) row[bit / 8] |= uint8_t(0x80u >> (bit % 8));
      }
    }
  }
  return out;
}

// Colours of the 2 x 2 cell in row order, 0 red, 1 green, 2 blue: 1 is GRBG, 2 GBRG, 3 BGGR, and
// any other value gives RGGB.
std::vector<uint8_t> cfa_pattern_bytes(int cfa) {
  switch (cfa) {
    case 1:
      return {1, 0, 2, 1};
    case 2:
      return {1, 2, 0, 1};
    case 3:
      return {2, 1, 1, 0};
    default:
      return {0, 1, 1, 2};
  }
}

std::vector<uint8_t> build_dng_frame(const DngFrameDescription& d, const uint16_t* samples) {
  using T = TiffType;
  TiffBuilder builder(d.big_endian);
  const int ifd = 0;
  const uint32_t width = uint32_t(d.width), height = uint32_t(d.height);
  // Zero or negative rows_per_strip means a single strip; a value above the height is cut to it.
  const uint32_t strip_rows = d.rows_per_strip > 0 ? std::min(uint32_t(d.rows_per_strip), height) : height;

  builder.set(ifd, new_subfile_type, T::long_, {0});
  builder.set(ifd, image_width, T::long_, {width});
  builder.set(ifd, image_length, T::long_, {height});
  builder.set(ifd, bits_per_sample, T::short_, {uint32_t(d.bits)});
  builder.set(ifd, compression, T::short_, {1});
  builder.set(ifd, photometric_interpretation, T::short_, {32803});
  builder.set_ascii(ifd, make, d.make);
  builder.set_ascii(ifd, model, d.model);
  builder.set(ifd, orientation, T::short_, {1});
  builder.set(ifd, samples_per_pixel, T::short_, {1});
  builder.set(ifd, rows_per_strip, T::long_, {strip_rows});
  builder.set(ifd, planar_configuration, T::short_, {1});
  builder.set(ifd, cfa_repeat_pattern_dim, T::short_, {2, 2});
  builder.set_bytes(ifd, cfa_pattern, T::byte, cfa_pattern_bytes(d.cfa));
  builder.set_bytes(ifd, dng_version, T::byte, {1, 4, 0, 0});
  builder.set_bytes(ifd, dng_backward_version, T::byte, {1, 1, 0, 0});
  builder.set_ascii(ifd, unique_camera_model, d.make + " " + d.model);
  builder.set(ifd, cfa_plane_color, T::byte, {0, 1, 2});
  builder.set(ifd, cfa_layout, T::short_, {1});
  builder.set(ifd, black_level, T::long_, {d.black_level});
  // A white level of 0 stands for the largest code of the depth, 4095 at 12 bits.
  const uint32_t white = d.white_level ? d.white_level : (1u << d.bits) - 1;
  builder.set(ifd, white_level, T::long_, {white});
  // An sRGB-like D65 matrix (XYZ to camera), so raw developers have a colour transform.
  builder.set(ifd, color_matrix_1, T::srational,
              {32404, 10000, uint32_t(-15371), 10000, uint32_t(-4985), 10000, uint32_t(-9692), 10000, 18760, 10000, 415,
               10000, 556, 10000, uint32_t(-2040), 10000, 10572, 10000});
  builder.set(ifd, calibration_illuminant_1, T::short_, {21});
  std::vector<uint32_t> neutral;
  for (const float n : d.as_shot_neutral) {
    // Stored in millionths, so 0.6 becomes 600000 / 1000000. The type is unsigned, so the values
    // must not be negative.
    neutral.push_back(uint32_t(std::lround(double(n) * 1000000.0)));
    neutral.push_back(1000000);
  }
  builder.set(ifd, as_shot_neutral, T::rational, neutral);

  std::vector<std::vector<uint8_t>> strips;
  // The last strip holds what remains: 10 rows in strips of 4 give 4, 4 and 2.
  for (uint32_t y = 0; y < height; y += strip_rows) {
    const uint32_t rows = std::min(strip_rows, height - y);
    strips.push_back(pack_uncompressed(samples + size_t(y) * width, width, rows, d.bits, d.big_endian));
  }
  builder.set_segments(ifd, strip_offsets, strip_byte_counts, strips);
  return builder.finish();
}

}  // namespace tiff
