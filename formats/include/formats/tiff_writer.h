// A small TIFF/DNG file builder: IFDs of typed entries, image segments placed after them and
// their offsets filled in, either byte order. It writes synthetic clips and test fixtures;
// it does not copy a source file's metadata.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tiff {

// TIFF field types: the one table of them for the TIFF reader, the DNG template writer and
// this builder. IFD (13) is the pointer type of the Exif and DNG specifications.
enum class TiffType : uint16_t {
  byte = 1,
  ascii = 2,
  short_ = 3,
  long_ = 4,
  rational = 5,
  undefined = 7,
  srational = 10,
  sbyte = 6,
  sshort = 8,
  slong = 9,
  float_ = 11,
  double_ = 12,
  ifd = 13
};

// Bytes per element of a field type; 0 for a type TIFF does not define.
[[nodiscard]] constexpr uint32_t type_size(uint16_t type) {
  switch (TiffType(type)) {
    case TiffType::byte:
    case TiffType::ascii:
    case TiffType::sbyte:
    case TiffType::undefined:
      return 1;
    case TiffType::short_:
    case TiffType::sshort:
      return 2;
    case TiffType::long_:
    case TiffType::slong:
    case TiffType::float_:
    case TiffType::ifd:
      return 4;
    case TiffType::rational:
    case TiffType::srational:
    case TiffType::double_:
      return 8;
  }
  return 0;
}

class TiffBuilder {
 public:
  explicit TiffBuilder(bool big_endian);

  // Adds an IFD and returns its index. IFD 0 is the file's first IFD; IFDs added later are
  // reachable only when linked with link_sub_ifds.
  int add_ifd();

  // Numeric entries: SHORT/LONG take one value per element, RATIONAL/SRATIONAL two
  // (numerator, denominator) per element. Setting a tag again replaces it.
  void set(int ifd, uint16_t tag, TiffType type, const std::vector<uint32_t>& values);
  void set_ascii(int ifd, uint16_t tag, const std::string& text);
  void set_bytes(int ifd, uint16_t tag, TiffType type, const std::vector<uint8_t>& bytes);

  // Image segments (strips or tiles): writes offsets_tag and counts_tag (LONG) pointing at the
  // given blocks, stored in order after the IFDs.
  void set_segments(int ifd, uint16_t offsets_tag, uint16_t counts_tag,
                    const std::vector<std::vector<uint8_t>>& blocks);

  // Writes the SubIFDs tag of parent pointing at the children.
  void link_sub_ifds(int parent, const std::vector<int>& children);

  // Writes a pointer tag of parent (LONG, one per child) at the children: SubIFDs, the Exif
  // IFD (34665), the GPS IFD (34853), the Interoperability IFD (40965).
  void link_ifds(int parent, uint16_t tag, const std::vector<int>& children);

  // Removes a tag; nothing happens when the IFD lacks it.
  void remove(int ifd, uint16_t tag);

  // Lays the file out: header, IFDs with out-of-line values, then the segments.
  std::vector<uint8_t> finish() const;

 private:
  struct Entry {
    uint16_t tag;
    TiffType type;
    uint32_t count;
    std::vector<uint8_t> payload;  // in the file's byte order; offsets patched in finish()
    int segment_list = -1;         // offsets entry: index into segments_
    std::vector<int> sub_ifds;     // SubIFDs entry
  };
  struct Ifd {
    std::vector<Entry> entries;
  };
  Entry& entry(int ifd, uint16_t tag);

  bool big_endian_;
  std::vector<Ifd> ifds_;
  std::vector<std::vector<std::vector<uint8_t>>> segments_;
};

// Packs samples (already in range for `bits`) as uncompressed DNG data: 16-bit in the file's
// byte order, 8-bit as bytes, other depths MSB-first bit-packed with each row padded to a
// byte boundary. row_length samples per row.
std::vector<uint8_t> pack_uncompressed(const uint16_t* samples, size_t row_length, size_t rows, int bits,
                                       bool big_endian);

// A CinemaDNG frame as cameras write it: one IFD0 holding the raw CFA image uncompressed in
// strips of rows_per_strip rows (0 = one strip), DNGVersion 1.4, Make/Model, CFA tags for the
// pattern code, BlackLevel, WhiteLevel, AsShotNeutral. samples are width * height values of
// `bits` significance.
struct DngFrameDescription {
  int width = 0;
  int height = 0;
  int bits = 16;
  int cfa = 0;  // 0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR
  int rows_per_strip = 0;
  bool big_endian = false;
  uint32_t black_level = 0;
  uint32_t white_level = 0;  // 0 = 2^bits - 1
  float as_shot_neutral[3] = {0.5f, 1.0f, 0.6f};
  std::string make = "Quenra";
  std::string model = "Synthetic";
};
std::vector<uint8_t> build_dng_frame(const DngFrameDescription& description, const uint16_t* samples);

// CFAPattern bytes (0 red, 1 green, 2 blue) for a CFA code.
std::vector<uint8_t> cfa_pattern_bytes(int cfa);

}  // namespace tiff
