// The DNG writer: frames written from fixture templates read back through our reader, the
// rewritten tags checked entry by entry, hostile templates, and write failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/files.h"
#include "base/parallel.h"
#include "formats/dng/dng.h"
#include "formats/dng/dng_template.h"
#include "formats/tiff/tiff_tags.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/dng_writer_fixture.h"
#include "tests/support/peers.h"

namespace {

using testsupport::DngFixture;
using testsupport::DngTemplatePtr;
using testsupport::expected_stored;
using testsupport::open_dng_template;
using testsupport::write_back;
using testsupport::WrittenBack;
using tiff::TiffType;
using enum tiff::TiffTag;
// The calls pass bit depth, big-endian, raw image in a SubIFD, and a tile size, which is 16 in the
// tiled cases and 0 in the rest.
constexpr auto* tag_fixture = &testsupport::dng_writer_tag_fixture;

// One IFD of a written file, decoded independently of the writer.
struct Field {
  // The TIFF type code: 3 is SHORT, 4 is LONG, 5 is RATIONAL.
  uint16_t type = 0;
  // Counts elements, not bytes: two RATIONALs have a count of 2 and fill 16 bytes.
  uint32_t count = 0;
  std::vector<uint8_t> bytes;  // the value, inline or out of line
};
// Keeps the entries twice on purpose. The list shows file order and repeated tags, which the
// ordering checks need; the map gives access by tag and holds just the last entry of a repeated
// one.
struct Ifd {
  std::vector<uint16_t> tags;  // in file order
  std::map<uint16_t, Field> fields;
  // Stays false when the entry table or an out-of-line value runs past the end of the file. Check
  // it before trusting that the other two members are complete.
  bool ok = false;
};

// Walks the 12-byte entries at the given offset: tag, type, count, then four bytes holding either
// the value or its position. The byte order comes from the first byte of the file alone, and the
// link to a next IFD is not read. An offset outside the file gives an empty result with ok false.
Ifd read_ifd(const std::vector<uint8_t>& file, size_t offset) {
  const bool big_endian = file.size() > 1 && file[0] == 'M';
  base::ByteReader r(file, big_endian ? base::ByteOrder::big : base::ByteOrder::little);
  Ifd ifd;
  r.seek(offset);
  const uint16_t count = r.u16();
  // The reader's state is tested on each round so that a large count in a truncated file ends the
  // loop early.
  for (uint16_t i = 0; i < count && r.ok(); ++i) {
    const uint16_t tag = r.u16();
    Field f;
    f.type = r.u16();
    f.count = r.u32();
    // Multiplied as size_t, because the count is a full 32-bit number and the product with the
    // type size may not fit in 32 bits.
    const size_t length = size_t(dng_type_size(f.type)) * f.count;
    if (length <= 4) {
      // All four bytes are consumed even for a shorter value, which keeps the reader on the
      // 12-byte grid. Short values sit at the start of the field in both byte orders, so one SHORT
      // is the first two bytes.
      const auto v = r.bytes(4);
      f.bytes.assign(v.begin(), v.begin() + std::ptrdiff_t(length));
    } else {
      // The value is read through a second reader, so r stays behind the offset and the loop can
      // go on with the next entry.
      base::ByteReader values = r.sub_reader(r.u32(), length);
      const auto v = values.all();
      // Leaves with ok still false. The entries before this one stay in the result, the failing
      // one is not added.
      if (!values.ok()) return ifd;
      f.bytes.assign(v.begin(), v.end());
    }
    ifd.tags.push_back(tag);
    ifd.fields[tag] = f;
  }
  ifd.ok = r.ok();
  return ifd;
}

// Element i of a SHORT, LONG or RATIONAL (numerator) field.
uint32_t element(const std::vector<uint8_t>& file, const Field& f, size_t i) {
  // The field's bytes are kept as they stood in the file, so the file's byte order is needed again
  // here. The file must not be empty, since its first byte is read.
  base::ByteReader r(f.bytes, file[0] == 'M' ? base::ByteOrder::big : base::ByteOrder::little);
  // The step is the whole element, 8 bytes for a RATIONAL, so element 1 begins at byte 8 and the
  // 32 bits read there are its numerator.
  r.seek(i * dng_type_size(f.type));
  return f.type == 3 ? r.u16() : r.u32();
}

// Mostly called with position 4, where a TIFF header holds the offset of IFD0. Needs a file of at
// least one byte, because the byte order is looked up without a size test.
uint32_t header_u32(const std::vector<uint8_t>& file, size_t at) {
  base::ByteReader r(file, file[0] == 'M' ? base::ByteOrder::big : base::ByteOrder::little);
  r.seek(at);
  return r.u32();
}

std::vector<uint8_t> read_all(const std::string& path) {
  std::vector<uint8_t> bytes;
  // A fatal assertion cannot be used in a function that returns a value, so a failed read is
  // reported here and the caller carries on with whatever was read.
  EXPECT_TRUE(base::read_file(path, bytes)) << path;
  return bytes;
}

// Several strips, a black level, and reduced-resolution SubIFDs around the raw one: the raw one is carried.
std::vector<DngFixture> round_trip_table() {
  std::vector<DngFixture> table = testsupport::dng_writer_layouts(34, 22);
  for (DngFixture& f : table) {
    // With 22 rows this makes four strips of five rows and a last one of two, so a short final
    // strip is covered as well.
    f.rows_per_strip = 5;
    f.black_level = 200;
    // At 12 bits this is 4095 - 37 = 4058. A value below full scale shows that the writer scales
    // the template's level and does not just put in the maximum.
    f.white_level = (1u << f.bits) - 1 - 37;  // below full scale, as most cameras clip
    // The two low bits of the cfa value choose the extra SubIFDs: 0 gives none, 1 one before, 2
    // one after and 3 both. The raw image is therefore not at a fixed place in the list.
    f.reduced_sub_ifds_before = f.raw_in_sub_ifd && (f.cfa & 1);
    f.reduced_sub_ifds_after = f.raw_in_sub_ifd && (f.cfa & 2);
  }
  return table;
}

TEST(DngWriter, FramesReadBackThroughOurReaderInEveryLayout) {
  const std::string dir = testsupport::make_temp_dir("dngw_roundtrip");
  for (const DngFixture& f : round_trip_table()) {
    SCOPED_TRACE(testsupport::describe(f));
    const auto samples = testsupport::random_mosaic(f.width, f.height, f.bits, 17u + uint32_t(f.cfa));
    const WrittenBack w = write_back(f, samples, dir);

    DngImageInfo info;
    ASSERT_EQ(dng_parse(w.output_path.c_str(), &info), 0);
    EXPECT_EQ(info.width, f.width);
    EXPECT_EQ(info.height, f.height);
    EXPECT_EQ(info.bits_per_sample, 16);
    EXPECT_EQ(info.compression, 1);
    EXPECT_EQ(info.cfa, f.cfa);
    EXPECT_EQ(info.big_endian, f.big_endian);
    // Levels move up with the samples to 16 bits. At 12 bits the shift is 4, so black 200 becomes
    // 3200 and the white level 4058 becomes 64928.
    EXPECT_EQ(info.black_level, int(f.black_level) << (16 - f.bits));
    EXPECT_EQ(info.white_level, int(f.white_level) << (16 - f.bits));
    // The template's several strips are merged into one.
    EXPECT_EQ(info.strips.size(), 1u);

    std::vector<uint16_t> stored(samples.size());
    // Reading with cfa_rggb must give the samples as they are stored, while the second read, with
    // the fixture's own cfa, must give back the frame handed to the writer. Together they catch an
    // error that writer and reader would otherwise cancel out between them.
    ASSERT_EQ(dng_read_image(w.output_path.c_str(), stored.data(), f.width, f.height, 16, cfa_rggb), 0);
    EXPECT_TRUE(stored == expected_stored(samples, f));
    std::vector<uint16_t> delivered(samples.size());
    ASSERT_EQ(dng_read_image(w.output_path.c_str(), delivered.data(), f.width, f.height, 16, f.cfa), 0);
    EXPECT_TRUE(delivered == w.frame) << "re-read frame differs from the frame written";
  }
}

// A template whose IFD0 entries are stored in descending tag order.
std::vector<uint8_t> reverse_ifd0_entries(std::vector<uint8_t> file) {
  // Entries can be swapped as whole 12-byte blocks because out-of-line values are found by
  // absolute file offset and stay where they are. With five entries, 0 trades with 4 and 1 with 3,
  // while 2 stays. The result is descending only if the input was ascending.
  const size_t ifd0 = header_u32(file, 4);
  const size_t count = read_ifd(file, ifd0).tags.size();
  for (size_t i = 0; i < count / 2; ++i) {
    std::swap_ranges(file.begin() + std::ptrdiff_t(ifd0 + 2 + 12 * i),
                     file.begin() + std::ptrdiff_t(ifd0 + 14 + 12 * i),
                     file.begin() + std::ptrdiff_t(ifd0 + 2 + 12 * (count - 1 - i)));
  }
  return file;
}

struct TagCase {
  const char* name;
  DngFixture fixture;
  // The written BlackLevel must keep this type; only the numbers are scaled.
  TiffType black_type;
  std::vector<uint32_t> black_values;   // RATIONAL: numerator, denominator pairs
  std::vector<uint32_t> black_written;  // SHORT/LONG values, or RATIONAL numerators
  // Also the type expected in the output, except when white_values is empty: then it is ignored
  // and the written WhiteLevel must be a LONG.
  TiffType white_type;
  std::vector<uint32_t> white_values;  // empty: the template has no WhiteLevel
  uint32_t white_written;
};

TEST(DngWriter, RawIfdIsRewrittenAndEntriesAscend) {
  // Expected levels are the template's shifted left by 16 minus the depth. At 12 bits 256 becomes
  // 4096, at 14 bits 15000 becomes 60000, and at 16 bits nothing changes. A RATIONAL scales its
  // numerator: 512/2 becomes 2048/2. Without a WhiteLevel, 12-bit full scale 4095 gives 65520. A
  // 14-bit level of 20000 would become 80000 and is held at 65535.
  const std::vector<TagCase> cases = {
      {"12-bit BlackLevel SHORT",
       tag_fixture(12, false, false, 0),
       TiffType::short_,
       {256},
       {4096},
       TiffType::short_,
       {4000},
       64000},
      {"four BlackLevels out of line",
       tag_fixture(12, true, false, 0),
       TiffType::short_,
       {256, 257, 258, 259},
       {4096, 4112, 4128, 4144},
       TiffType::long_,
       {4095},
       65520},
      {"14-bit RATIONAL BlackLevel",
       tag_fixture(14, false, true, 0),
       TiffType::rational,
       {512, 2, 100, 1},
       {2048, 400},
       TiffType::long_,
       {15000},
       60000},
      {"16-bit LONG BlackLevel unchanged",
       tag_fixture(16, true, true, 0),
       TiffType::long_,
       {3000},
       {3000},
       TiffType::long_,
       {60000},
       60000},
      {"tiled template without WhiteLevel",
       tag_fixture(12, false, false, 16),
       TiffType::long_,
       {64},
       {1024},
       TiffType::long_,
       {},
       65520},
      {"tiled template in a SubIFD, WhiteLevel above the depth",
       tag_fixture(14, true, true, 16),
       TiffType::long_,
       {64},
       {256},
       TiffType::short_,
       {20000},
       65535},
  };
  const std::string dir = testsupport::make_temp_dir("dngw_tags");
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DngFixture& f = c.fixture;
    const auto samples = testsupport::random_mosaic(f.width, f.height, f.bits, 5);
    // Filled in by the builder call with the index of the IFD that holds the raw image, which the
    // set and remove calls below need. Index 0 is IFD0.
    int raw_ifd = 0;
    auto builder = testsupport::dng_fixture_builder(f, samples, &raw_ifd);
    builder.set(raw_ifd, black_level, c.black_type, c.black_values);
    if (c.white_values.empty()) {
      builder.remove(raw_ifd, white_level);
    } else {
      builder.set(raw_ifd, white_level, c.white_type, c.white_values);
    }
    const std::string template_path = dir + "/template.dng", out_path = dir + "/out.dng";
    // Descending entries in the template make the ordering checks below meaningful: a writer that
    // copied entries in the order it found them would fail.
    const std::vector<uint8_t> template_bytes = reverse_ifd0_entries(builder.finish());
    ASSERT_TRUE(testsupport::write_bytes(template_path, template_bytes));
    const DngTemplatePtr t = open_dng_template(template_path);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->raw_in_sub_ifd, f.raw_in_sub_ifd);
    const std::vector<uint16_t> frame(samples.size(), 1234);
    ASSERT_EQ(dng_writer_write(t.get(), frame.data(), f.width, f.height, out_path.c_str(), f.bits, f.cfa), 0);

    const auto file = read_all(out_path);
    // IFD0 must directly follow the 8-byte header. The fixed offset 8 in the next read depends on
    // this, hence the fatal check.
    ASSERT_EQ(header_u32(file, 4), 8u);
    const Ifd ifd0 = read_ifd(file, 8);
    ASSERT_TRUE(ifd0.ok);
    EXPECT_TRUE(std::is_sorted(ifd0.tags.begin(), ifd0.tags.end()));
    // A sorted list may still hold equal neighbours, so repeated tags need a check of their own.
    EXPECT_EQ(std::adjacent_find(ifd0.tags.begin(), ifd0.tags.end()), ifd0.tags.end());
    // Starts as IFD0 and is replaced when the raw image lives in a SubIFD, so the checks after the
    // branch serve both layouts.
    Ifd raw = ifd0;
    if (f.raw_in_sub_ifd) {
      ASSERT_EQ(ifd0.fields.count(sub_ifds), 1u);
      const Field& link = ifd0.fields.at(sub_ifds);
      EXPECT_EQ(link.type, 4);
      EXPECT_EQ(link.count, 1u);
      // The SubIFD follows IFD0's out-of-line values.
      size_t ifd0_end = 8 + 6 + 12 * ifd0.tags.size();
      // The sum begins with the 8-byte header, the 2-byte entry count, the 4-byte next-IFD link
      // and 12 bytes per entry. Values of up to four bytes lie inside their entry and add nothing.
      for (const auto& entry : ifd0.fields) {
        const size_t length = entry.second.bytes.size();
        // Rounds an odd length up to the next even one, 7 to 8 for instance, because values are
        // padded to start at even offsets.
        if (length > 4) ifd0_end += (length + 1) & ~size_t(1);
      }
      EXPECT_EQ(element(file, link, 0), ifd0_end);
      raw = read_ifd(file, element(file, link, 0));
      ASSERT_TRUE(raw.ok);
      EXPECT_TRUE(std::is_sorted(raw.tags.begin(), raw.tags.end()));
      // IFD0 keeps every template entry, value for value, except the SubIFD link and the
      // preview's strip, which is copied and pointed at.
      const Ifd template_ifd0 = read_ifd(template_bytes, header_u32(template_bytes, 4));
      // Catches lost or added entries. The loop below skips a missing tag, where at() would throw,
      // and leaves it to this comparison.
      EXPECT_EQ(template_ifd0.fields.size(), ifd0.fields.size());
      for (const auto& [tag, field] : template_ifd0.fields) {
        if (tag == sub_ifds || tag == strip_offsets || !ifd0.fields.count(tag)) continue;
        EXPECT_EQ(ifd0.fields.at(tag).bytes, field.bytes) << "tag " << tag;
      }
      // Fetches the bytes of the first strip through its offset and length entries, or nothing if
      // they reach past the end. Comparing content rather than offsets is needed because the strip
      // moves to a new place in the output.
      const auto preview = [](const std::vector<uint8_t>& bytes, const Ifd& ifd) {
        const size_t at = element(bytes, ifd.fields.at(strip_offsets), 0);
        const size_t length = element(bytes, ifd.fields.at(strip_byte_counts), 0);
        return at + length <= bytes.size() ? std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(at),
                                                                  bytes.begin() + std::ptrdiff_t(at + length))
                                           : std::vector<uint8_t>();
      };
      ASSERT_EQ(ifd0.fields.count(strip_offsets), 1u);
      // Without this, two unreadable strips would both come back empty and pass as equal.
      EXPECT_FALSE(preview(template_bytes, template_ifd0).empty());
      EXPECT_EQ(preview(file, ifd0), preview(template_bytes, template_ifd0)) << "preview strip";
    }
    // These are TileWidth, TileLength, TileOffsets and TileByteCounts. The raw image is written as
    // one strip here even from a tiled template, so leftover tile entries would describe data that
    // is no longer there.
    for (const uint16_t tile_tag : std::initializer_list<uint16_t>{322, 323, 324, 325})
      EXPECT_EQ(raw.fields.count(tile_tag), 0u) << tile_tag;
    // Checks type and count and returns the one value. A missing tag is reported and yields 0
    // instead of throwing in at(), so the remaining checks of the case still run.
    const auto single = [&](uint16_t tag, uint16_t type) {
      EXPECT_EQ(raw.fields.count(tag), 1u) << "tag " << tag;
      if (!raw.fields.count(tag)) return uint32_t(0);
      const Field& field = raw.fields.at(tag);
      EXPECT_EQ(field.type, type) << "tag " << tag;
      EXPECT_EQ(field.count, 1u) << "tag " << tag;
      return element(file, field, 0);
    };
    EXPECT_EQ(single(bits_per_sample, 3), 16u);
    EXPECT_EQ(single(compression, 3), 1u);
    const uint32_t image_offset = single(strip_offsets, 4);
    EXPECT_EQ(single(rows_per_strip, 4), uint32_t(f.height));
    EXPECT_EQ(single(strip_byte_counts, 4), uint32_t(f.width * f.height * 2));
    EXPECT_EQ(single(white_level, c.white_values.empty() ? uint16_t(4) : uint16_t(c.white_type)), c.white_written);
    EXPECT_EQ(image_offset % 2, 0u);
    // The image must end exactly at the end of the file, with nothing behind it and nothing cut
    // off.
    EXPECT_EQ(size_t(image_offset) + size_t(f.width * f.height * 2), file.size());
    // 1234 is 0x04D2, so the byte 0x04 comes first in a big-endian file and second in a
    // little-endian one.
    const uint8_t first_high = file[image_offset + (f.big_endian ? 0 : 1)];
    EXPECT_EQ(first_high, 1234 >> 8) << "samples must be stored in the file's byte order";

    ASSERT_EQ(raw.fields.count(black_level), 1u);
    const Field& black = raw.fields.at(black_level);
    ASSERT_EQ(black.type, uint16_t(c.black_type));
    // A RATIONAL counts pairs while the case lists single numbers: a count of 2 stands against
    // four values. The check is fatal because the loop below indexes the field by the expected
    // length.
    ASSERT_EQ(black.count * (c.black_type == TiffType::rational ? 2 : 1), c.black_values.size());
    for (size_t i = 0; i < c.black_written.size(); ++i) {
      EXPECT_EQ(element(file, black, i), c.black_written[i]) << "BlackLevel " << i;
    }
    if (c.black_type == TiffType::rational) {
      base::ByteReader r(black.bytes, f.big_endian ? base::ByteOrder::big : base::ByteOrder::little);
      // Byte 4 is the denominator of the first RATIONAL, 2 in the 512/2 case. Scaling it along
      // with the numerator would leave the level unchanged.
      r.seek(4);
      EXPECT_EQ(r.u32(), c.black_values[1]) << "denominators stay";
    }
    const Field& make_field = ifd0.fields.at(make);
    // The length of 7 takes in the terminating zero, which TIFF counts as part of an ASCII value.
    EXPECT_EQ(std::string(make_field.bytes.begin(), make_field.bytes.end()), std::string("Quenra", 7));
  }
}

TEST(DngWriter, SecondWriteToAPathReplacesTheFileAndLeavesNoTemporaries) {
  const std::string dir = testsupport::make_temp_dir("dngw_twice");
  DngFixture f = tag_fixture(12, false, false, 0);
  const WrittenBack w = write_back(f, testsupport::random_mosaic(f.width, f.height, 12, 3), dir);
  const auto first = read_all(w.output_path);
  const DngTemplatePtr t = open_dng_template(w.template_path);
  ASSERT_TRUE(t);
  const std::vector<uint16_t> other(size_t(f.width * f.height), 777);
  // Writes to the path that already holds the first result, with the same template and dimensions
  // but other samples.
  ASSERT_EQ(dng_writer_write(t.get(), other.data(), f.width, f.height, w.output_path.c_str(), 12, 0), 0);
  const auto second = read_all(w.output_path);
  // Equal size and different bytes belong together: the size shows that nothing was appended or
  // left over, the difference that the new samples really arrived.
  EXPECT_EQ(second.size(), first.size());
  EXPECT_NE(second, first);
  std::vector<std::string> names;
  ASSERT_TRUE(base::list_directory(dir, names));
  std::sort(names.begin(), names.end());
  // The directory was made for this test, so an extra name here would be a temporary left behind
  // by the writer.
  EXPECT_EQ(names, (std::vector<std::string>{"out.dng", "template.dng"}));
}

// Template bytes for the hostile cases: a small valid 16-bit file and its IFD0 position.
struct HostileBase {
  std::vector<uint8_t> bytes;
  size_t ifd0 = 0;
  // Returns where the entry starts; its count is at +4 and its value or offset at +8. The tag must
  // be present, as an unknown one gives the position just behind the last entry. Look it up before
  // damaging the IFD, because the table is parsed anew on each call.
  size_t entry_at(uint16_t tag) const {
    const Ifd ifd = read_ifd(bytes, ifd0);
    const auto it = std::find(ifd.tags.begin(), ifd.tags.end(), tag);
    return ifd0 + 2 + 12 * size_t(it - ifd.tags.begin());
  }
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(v >> (8 * i));
  }
  void put16(size_t at, uint16_t v) {
    bytes[at] = uint8_t(v);
    bytes[at + 1] = uint8_t(v >> 8);
  }
};

HostileBase hostile_base(bool sub_ifd) {
  DngFixture f = tag_fixture(16, false, sub_ifd, 0);
  HostileBase b;
  b.bytes = testsupport::make_dng_fixture(f, testsupport::random_mosaic(f.width, f.height, 16, 9));
  b.ifd0 = header_u32(b.bytes, 4);
  return b;
}

TEST(DngWriter, HostileTemplatesAreRejectedCleanly) {
  struct Case {
    const char* name;
    bool sub_ifd;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*mutate)(HostileBase&);
  };
  // Header positions used here are 0 for the byte-order mark, 2 for the number 42 and 4 for the
  // offset of IFD0. In the last-byte case the two-byte entry count straddles the end of the file.
  // Cutting the file after three entries leaves the stored count unchanged, so it promises more
  // than is there.
  const std::vector<Case> cases = {
      {"empty file", false, [](HostileBase& b) { b.bytes.clear(); }},
      {"seven bytes", false, [](HostileBase& b) { b.bytes.resize(7); }},
      {"wrong magic", false, [](HostileBase& b) { b.bytes[0] = 'X'; }},
      {"mixed magic", false, [](HostileBase& b) { b.bytes[1] = 'M'; }},
      {"not 42", false, [](HostileBase& b) { b.put16(2, 43); }},
      {"IFD0 past the end", false, [](HostileBase& b) { b.put32(4, uint32_t(b.bytes.size()) + 10); }},
      {"IFD0 at the last byte", false, [](HostileBase& b) { b.put32(4, uint32_t(b.bytes.size()) - 1); }},
      {"no entries", false, [](HostileBase& b) { b.put16(b.ifd0, 0); }},
      {"501 entries", false, [](HostileBase& b) { b.put16(b.ifd0, 501); }},
      {"entries past the end", false, [](HostileBase& b) { b.bytes.resize(b.ifd0 + 2 + 12 * 3); }},
      {"count larger than the file", false, [](HostileBase& b) { b.put32(b.entry_at(tiff::make) + 4, 0x7FFFFFFF); }},
      {"value of four gigabytes", false,
       [](HostileBase& b) {
         const size_t at = b.entry_at(tiff::color_matrix_1);
         // This count times an element size above one byte no longer fits in 32 bits, so a product
         // kept that narrow would wrap to a smaller number.
         b.put32(at + 4, 0xFFFFFFFF);
       }},
  };
  const std::string dir = testsupport::make_temp_dir("dngw_hostile");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case so that one mutation never carries over into the next.
    HostileBase b = hostile_base(c.sub_ifd);
    c.mutate(b);
    const std::string path = dir + "/t.dng";
    ASSERT_TRUE(testsupport::write_bytes(path, b.bytes));
    // Refusal shows as a null pointer.
    EXPECT_FALSE(open_dng_template(path));
  }
  EXPECT_FALSE(open_dng_template(dir + "/missing.dng"));
  EXPECT_FALSE(dng_writer_open(nullptr));
}

TEST(DngWriter, DamagedTemplatesStillLoadWhatTheyHold) {
  const std::string dir = testsupport::make_temp_dir("dngw_damaged");
  const std::string path = dir + "/t.dng", out = dir + "/out.dng";
  // 640 samples, matching the 32 by 20 passed to the writes below.
  const std::vector<uint16_t> frame(32 * 20, 5);
  {
    SCOPED_TRACE("value offset past the end keeps zeros");
    HostileBase b = hostile_base(false);
    // The seven-byte value does not fit in the entry, so the field at +8 is an offset and can be
    // pointed far outside the file without touching type or count.
    b.put32(b.entry_at(tiff::make) + 8, 0xFFFFFF00);
    ASSERT_TRUE(testsupport::write_bytes(path, b.bytes));
    const DngTemplatePtr t = open_dng_template(path);
    ASSERT_TRUE(t);
    ASSERT_EQ(dng_writer_write(t.get(), frame.data(), 32, 20, out.c_str(), 16, 0), 0);
    const auto file = read_all(out);
    const Ifd ifd0 = read_ifd(file, 8);
    ASSERT_TRUE(ifd0.ok);
    // The entry survives with its length of seven, and the bytes that could not be loaded read as
    // zeros.
    EXPECT_EQ(ifd0.fields.at(make).bytes, std::vector<uint8_t>(7, 0));
  }
  for (const bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "SubIFD pointing at IFD0" : "SubIFD past the end");
    HostileBase b = hostile_base(true);
    const size_t link = b.entry_at(tiff::sub_ifds);
    // A single LONG lies inside its entry, so +8 is the SubIFD's offset itself. One round aims it
    // back at IFD0, the other four bytes past the end.
    b.put32(link + 8, loop ? uint32_t(b.ifd0) : uint32_t(b.bytes.size()) + 4);
    ASSERT_TRUE(testsupport::write_bytes(path, b.bytes));
    const DngTemplatePtr t = open_dng_template(path);
    ASSERT_TRUE(t);
    // IFD0 is readable, so a link to it still counts as a SubIFD; one past the end does not. The
    // write that follows must succeed in both cases, which also shows that the loop does not trap
    // the writer.
    EXPECT_EQ(t->has_sub_ifd, loop);
    ASSERT_EQ(dng_writer_write(t.get(), frame.data(), 32, 20, out.c_str(), 16, 0), 0);
    const auto file = read_all(out);
    const Ifd ifd0 = read_ifd(file, 8);
    ASSERT_TRUE(ifd0.ok);
    if (!loop) {
      EXPECT_EQ(ifd0.fields.count(sub_ifds), 0u) << "a SubIFD that is not written is not linked";
    }
  }
}

TEST(DngWriter, WriteFailuresReturnMinusOne) {
  const std::string dir = testsupport::make_temp_dir("dngw_fail");
  DngFixture f = tag_fixture(16, false, false, 0);
  const WrittenBack w = write_back(f, testsupport::random_mosaic(f.width, f.height, 16, 1), dir);
  const DngTemplatePtr t = open_dng_template(w.template_path);
  ASSERT_TRUE(t);
  const std::vector<uint16_t> frame(size_t(f.width * f.height), 1);
  // Treats the template, a regular file, as a directory, so the output cannot be created whatever
  // permissions the test runs with.
  const std::string under_file = w.template_path + "/frame.dng";
  EXPECT_EQ(dng_writer_write(t.get(), frame.data(), f.width, f.height, under_file.c_str(), 16, 0), -1);
  // The target is an existing directory, which cannot be replaced by a file.
  EXPECT_EQ(dng_writer_write(t.get(), frame.data(), f.width, f.height, dir.c_str(), 16, 0), -1);
  // From here on the path is writable and the argument itself is at fault: a null frame, a zero
  // width, then a null template.
  EXPECT_EQ(dng_writer_write(t.get(), nullptr, f.width, f.height, w.output_path.c_str(), 16, 0), -1);
  EXPECT_EQ(dng_writer_write(t.get(), frame.data(), 0, f.height, w.output_path.c_str(), 16, 0), -1);
  EXPECT_EQ(dng_writer_write(nullptr, frame.data(), f.width, f.height, w.output_path.c_str(), 16, 0), -1);
}

// Every IFD of a written file reached from IFD0 through SubIFDs and the Exif, GPS and
// Interoperability pointers, by pointer tag (330 for SubIFDs, 0 for IFD0).
std::map<uint16_t, Ifd> reachable_ifds(const std::vector<uint8_t>& file) {
  std::map<uint16_t, Ifd> out;
  out[0] = read_ifd(file, header_u32(file, 4));
  // A work list of pointer tags whose IFDs have been read but not yet searched. It lets the
  // Interoperability IFD be found even when its pointer sits inside the Exif IFD.
  std::vector<uint16_t> pending = {0};
  while (!pending.empty()) {
    const Ifd ifd = out[pending.back()];
    pending.pop_back();
    for (const uint16_t pointer : {uint16_t(sub_ifds), uint16_t(tiff::exif_ifd), uint16_t(tiff::gps_ifd),
                                   uint16_t(tiff::interoperability_ifd)}) {
      // Each pointer tag is followed once, at its first appearance. This ends the walk even if
      // IFDs point at each other, and it means that a second IFD behind the same tag is not
      // recorded.
      if (!ifd.fields.count(pointer) || out.count(pointer)) continue;
      // Takes the first offset only, so of several SubIFDs just the first is reached. An
      // unreadable IFD is still entered, with ok false, and the test checks that flag.
      out[pointer] = read_ifd(file, element(file, ifd.fields.at(pointer), 0));
      pending.push_back(pointer);
    }
  }
  return out;
}

// Template changes for the offset cases, applied to the built template's bytes.
std::vector<uint8_t> with_entry_value(std::vector<uint8_t> file, size_t ifd_offset, uint16_t tag, uint32_t value) {
  const Ifd ifd = read_ifd(file, ifd_offset);
  const auto it = std::find(ifd.tags.begin(), ifd.tags.end(), tag);
  // The final 8 skips tag, type and count to reach the value field. This suits a value stored in
  // the entry, such as a single LONG offset; the tag has to exist, since the search result is not
  // tested.
  const size_t at = ifd_offset + 2 + 12 * size_t(it - ifd.tags.begin()) + 8;
  for (int i = 0; i < 4; ++i) file[at + size_t(i)] = uint8_t(value >> (8 * i));  // the fixtures here are "II"
  return file;
}

TEST(DngWriter, TemplateOffsetsAreRelocatedOrDropped) {
  struct Case {
    const char* name;
    DngFixture fixture;
    // Runs on the builder before the file is laid out and may be null. The mutate function runs on
    // the finished bytes, for offsets that are set during layout and can only be spoiled
    // afterwards.
    testsupport::TemplateAdjust adjust;
    std::vector<uint8_t> (*mutate)(std::vector<uint8_t>);
    std::vector<uint16_t> linked;   // pointer tags whose IFDs are written with the template's values
    std::vector<uint16_t> dropped;  // tags of IFD0 or the raw IFD that must be gone
    std::vector<uint16_t> kept;     // tags of IFD0 that must stay
  };
  const auto plain = [](bool big_endian, bool sub_ifd) { return tag_fixture(14, big_endian, sub_ifd, 0); };
  const std::vector<Case> cases = {
      {"Exif, Interoperability and GPS IFDs",
       plain(false, false),
       testsupport::add_exif_and_gps,
       nullptr,
       {tiff::exif_ifd, tiff::gps_ifd, tiff::interoperability_ifd},
       {},
       {tiff::exif_ifd, tiff::gps_ifd}},
      {"the same, big-endian with the raw image in a SubIFD",
       plain(true, true),
       testsupport::add_exif_and_gps,
       nullptr,
       {tiff::exif_ifd, tiff::gps_ifd, tiff::interoperability_ifd},
       {},
       {tiff::exif_ifd, tiff::gps_ifd}},
      {"offsets that are not relocated",
       plain(false, true),
       [](tiff::TiffBuilder& b, int raw) {
         // Offset 8 lies inside the template, so these entries cannot have been dropped merely for
         // pointing out of range.
         b.set(0, tiff::free_offsets, TiffType::long_, {8});
         b.set(0, tiff::free_byte_counts, TiffType::long_, {4});
         b.set(0, tiff::extra_camera_profiles, TiffType::long_, {8, 8});
         // As a LONG the value is an offset and has to go. The next case stores the same tag as
         // bytes, where it carries its own data and must stay.
         b.set(0, tiff::dng_private_data, TiffType::long_, {8});
         b.set(raw, tiff::global_parameters_ifd, TiffType::long_, {8});
         b.set_bytes(raw, 700, TiffType::byte, {'<', 'x', '/', '>'});  // XMP: a self-contained blob
       },
       nullptr,
       {},
       {tiff::free_offsets, tiff::free_byte_counts, tiff::extra_camera_profiles, tiff::dng_private_data,
        tiff::global_parameters_ifd},
       {}},
      {"DNGPrivateData as bytes is a blob",
       plain(false, false),
       [](tiff::TiffBuilder& b, int) {
         b.set_bytes(0, tiff::dng_private_data, TiffType::byte, {'A', 'd', 'o', 'b', 'e', 0, 'M', 'a', 'k', 'N'});
       },
       nullptr,
       {},
       {},
       {tiff::dng_private_data}},
      {"a JPEG thumbnail beside the raw image in IFD0",
       plain(false, false),
       [](tiff::TiffBuilder& b, int) {
         // The raw image shares IFD0 here, so the thumbnail's two entries are expected to go. In
         // the next case the raw image has its own SubIFD and the thumbnail is kept and moved.
         b.set_segments(0, tiff::jpeg_interchange_format, tiff::jpeg_interchange_format_length,
                        {{0xFF, 0xD8, 0xFF, 0xD9}});
       },
       nullptr,
       {},
       {tiff::jpeg_interchange_format, tiff::jpeg_interchange_format_length},
       {}},
      {"a JPEG thumbnail in IFD0 before a raw SubIFD is copied",
       plain(true, true),
       [](tiff::TiffBuilder& b, int) {
         // Seven bytes, an odd length, compared in full with the template's bytes further down.
         b.set_segments(0, tiff::jpeg_interchange_format, tiff::jpeg_interchange_format_length,
                        {{0xFF, 0xD8, 0x12, 0x34, 0x56, 0xFF, 0xD9}});
       },
       nullptr,
       {},
       {},
       {tiff::jpeg_interchange_format, tiff::jpeg_interchange_format_length}},
      {"Exif pointer past the end of the template",
       plain(false, false),
       testsupport::add_exif_and_gps,
       [](std::vector<uint8_t> f) { return with_entry_value(f, header_u32(f, 4), tiff::exif_ifd, 0x7FFFFFF0); },
       {tiff::gps_ifd},
       {tiff::exif_ifd},
       {tiff::gps_ifd}},
      {"preview strip past the end of the template",
       plain(false, true),
       nullptr,
       [](std::vector<uint8_t> f) { return with_entry_value(f, header_u32(f, 4), strip_offsets, 0x7FFFFFF0); },
       {},
       {strip_offsets, strip_byte_counts},
       {sub_ifds}},
  };
  const std::string dir = testsupport::make_temp_dir("dngw_offsets");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DngFixture& f = c.fixture;
    int raw_ifd = 0;
    auto builder =
        testsupport::dng_fixture_builder(f, testsupport::random_mosaic(f.width, f.height, f.bits, 4), &raw_ifd);
    if (c.adjust) c.adjust(builder, raw_ifd);
    std::vector<uint8_t> template_bytes = builder.finish();
    if (c.mutate) template_bytes = c.mutate(template_bytes);
    const std::string template_path = dir + "/template.dng", out_path = dir + "/out.dng";
    ASSERT_TRUE(testsupport::write_bytes(template_path, template_bytes));
    const DngTemplatePtr t = open_dng_template(template_path);
    ASSERT_TRUE(t);
    const std::vector<uint16_t> frame(size_t(f.width * f.height), 999);
    ASSERT_EQ(dng_writer_write(t.get(), frame.data(), f.width, f.height, out_path.c_str(), f.bits, f.cfa), 0);

    const auto file = read_all(out_path);
    const auto written = reachable_ifds(file);
    // The template is walked the same way as the output, so values can be compared even though the
    // IFDs lie at different offsets.
    const auto source = reachable_ifds(template_bytes);
    for (const auto& [pointer, ifd] : written) EXPECT_TRUE(ifd.ok) << "IFD behind tag " << pointer;
    for (const uint16_t pointer : c.linked) {
      ASSERT_EQ(written.count(pointer), 1u) << "IFD behind tag " << pointer;
      const Ifd& out = written.at(pointer);
      const Ifd& in = source.at(pointer);
      EXPECT_TRUE(std::is_sorted(out.tags.begin(), out.tags.end()));
      // With equal sizes and each source tag found below, the written IFD can have neither lost
      // nor gained entries.
      EXPECT_EQ(out.fields.size(), in.fields.size());
      for (const auto& [tag, field] : in.fields) {
        if (tag == tiff::interoperability_ifd) continue;  // an offset: checked by reaching the IFD
        ASSERT_EQ(out.fields.count(tag), 1u) << "tag " << tag;
        EXPECT_EQ(out.fields.at(tag).type, field.type) << "tag " << tag;
        EXPECT_EQ(out.fields.at(tag).bytes, field.bytes) << "tag " << tag;
      }
    }
    // When the raw image is in a SubIFD this is that IFD, otherwise IFD0.
    const Ifd& raw = written.count(sub_ifds) && f.raw_in_sub_ifd ? written.at(sub_ifds) : written.at(0);
    for (const uint16_t tag : c.dropped) {
      EXPECT_EQ(written.at(0).fields.count(tag), 0u) << tag;
      // The raw IFD needs its own strip entries for the new image, so these two tags may be
      // missing from IFD0 only.
      const bool rewritten = tag == strip_offsets || tag == strip_byte_counts;
      if (f.raw_in_sub_ifd && !rewritten) {
        EXPECT_EQ(raw.fields.count(tag), 0u) << tag;
      }
    }
    for (const uint16_t tag : c.kept) EXPECT_EQ(written.at(0).fields.count(tag), 1u) << tag;
    // Kept values are the template's; kept images are the template's bytes at their new place.
    for (const uint16_t tag : c.kept) {
      // These values are file offsets that change when their targets move. The JPEG length is not
      // among them and is compared.
      if (tag == sub_ifds || tag == tiff::exif_ifd || tag == tiff::gps_ifd || tag == tiff::jpeg_interchange_format) {
        continue;
      }
      EXPECT_EQ(written.at(0).fields.at(tag).bytes, source.at(0).fields.at(tag).bytes) << tag;
    }
    // The three outcomes stay distinguishable: empty when an entry is missing, a single 0xEE when
    // the range leaves the file, otherwise the bytes themselves. A dangling offset in the output
    // thus cannot pass for a missing image.
    const auto image_bytes = [](const std::vector<uint8_t>& bytes, const Ifd& ifd, uint16_t offsets, uint16_t counts) {
      if (!ifd.fields.count(offsets) || !ifd.fields.count(counts)) return std::vector<uint8_t>();
      const size_t at = element(bytes, ifd.fields.at(offsets), 0), length = element(bytes, ifd.fields.at(counts), 0);
      if (at + length > bytes.size()) return std::vector<uint8_t>(1, 0xEE);  // dangling
      return std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + length));
    };
    // With the raw image in IFD0, that IFD's strip is the newly written frame and would rightly
    // differ from the template's.
    if (f.raw_in_sub_ifd) {
      for (const auto& [offsets, counts] : {std::pair<uint16_t, uint16_t>{strip_offsets, strip_byte_counts},
                                            {tiff::jpeg_interchange_format, tiff::jpeg_interchange_format_length}}) {
        // Entries that were dropped have nothing to compare; their absence was checked above.
        if (!written.at(0).fields.count(offsets)) continue;
        EXPECT_EQ(image_bytes(file, written.at(0), offsets, counts),
                  image_bytes(template_bytes, source.at(0), offsets, counts))
            << "IFD0 image behind tag " << offsets;
      }
    }
    // The raw image stays last and whole.
    EXPECT_EQ(size_t(element(file, raw.fields.at(strip_offsets), 0)) + size_t(f.width * f.height * 2), file.size());
  }
}
// Edge tiles overhang the frame on the right and at the bottom in every layout.
TEST(DngWriter, LosslessJpegTilesHoldTheUncompressedSamples) {
  const std::string dir = testsupport::make_temp_dir("dngw_ljpeg");
  for (const DngFixture& f : testsupport::dng_writer_layouts(300, 260)) {
    SCOPED_TRACE(testsupport::describe(f));
    const WrittenBack w =
        write_back(f, testsupport::random_mosaic(f.width, f.height, f.bits, 23u + uint32_t(f.cfa)), dir);
    ASSERT_TRUE(w.ok);
    const std::string tiled = dir + "/tiled.dng";
    // Written from the same template to a second path, so the uncompressed output stays available
    // for comparison.
    ASSERT_EQ(testsupport::write_back_file(w.template_path, tiled, nullptr, dng_lossless_jpeg).ok, true);

    DngImageInfo info;
    ASSERT_EQ(dng_parse(tiled.c_str(), &info), 0);
    // Compression 7 is JPEG in TIFF, which covers the lossless kind in DNG.
    EXPECT_EQ(info.compression, 7);
    EXPECT_EQ(info.bits_per_sample, 16);
    // Two tiles each way, multiples of 16 as TIFF asks, overhanging the frame by less than 16 each.
    EXPECT_EQ(info.tile_width, 160);
    // Half of 300 is 150, rounded up to 160; half of 260 is 130, rounded up to 144. Two by two
    // tiles then cover 320 by 288.
    EXPECT_EQ(info.tile_length, 144);
    EXPECT_EQ(info.tiles.size(), 4u);
    EXPECT_TRUE(info.strips.empty());
    // Full scale is shifted, not stretched: 4095 at 12 bits becomes 65520, not 65535.
    EXPECT_EQ(info.white_level, int(((1u << f.bits) - 1) << (16 - f.bits)));
    std::vector<uint16_t> plain(w.frame.size()), compressed(w.frame.size());
    // Both files are read with the same arguments, so any difference comes from how the samples
    // were stored.
    ASSERT_EQ(dng_read_image(w.output_path.c_str(), plain.data(), f.width, f.height, 16, cfa_rggb), 0);
    ASSERT_EQ(dng_read_image(tiled.c_str(), compressed.data(), f.width, f.height, 16, cfa_rggb), 0);
    EXPECT_TRUE(compressed == plain) << "the tiles decode to other samples than the strip holds";
  }
}

TEST(DngWriter, LosslessJpegBytesDoNotDependOnTheThreadCount) {
  const std::string dir = testsupport::make_temp_dir("dngw_threads");
  DngFixture f = tag_fixture(14, true, true, 0);
  // Neither dimension is a multiple of 16, so tiles with sides of that kind overhang the frame
  // here too.
  f.width = 1030;
  f.height = 530;
  f.cfa = cfa_grbg;
  // Textured samples are needed for the size check at the end: evenly random 14-bit values could
  // not be packed into less than 14 bits each.
  const WrittenBack w = write_back(f, testsupport::textured_mosaic(f.width, f.height, f.bits, 8), dir);
  ASSERT_TRUE(w.ok);
  const DngTemplatePtr t = open_dng_template(w.template_path);
  ASSERT_TRUE(t);
  std::vector<std::vector<uint8_t>> files;
  for (const int threads : {1, 3, 8}) {
    // Must be a named object inside the loop, so that it lives through the write and ends before
    // the next thread count is set.
    const base::ThreadLimit limit(threads);
    // A path for each thread count keeps a run from reading back the bytes of an earlier one.
    const std::string path = dir + "/t" + std::to_string(threads) + ".dng";
    ASSERT_EQ(
        dng_writer_write(t.get(), w.frame.data(), f.width, f.height, path.c_str(), f.bits, f.cfa, dng_lossless_jpeg),
        0);
    files.push_back(read_all(path));
  }
  // The single-threaded file is the reference for the runs with three and eight threads.
  EXPECT_EQ(files[1], files[0]);
  EXPECT_EQ(files[2], files[0]);
  // Camera-like content with a few 14-bit steps of noise: less room than the source's
  // packed 14 bits would take.
  EXPECT_LT(files[0].size(), read_all(w.output_path).size() * 14 / 16);
  // Template, frame and path are all usable for this last call, which leaves the compression value
  // 2 as the reason for the refusal.
  const std::vector<uint16_t> frame(size_t(f.width * f.height), 1);
  EXPECT_EQ(dng_writer_write(t.get(), frame.data(), f.width, f.height, (dir + "/bad.dng").c_str(), 14, 0, 2), -1)
      << "an unknown compression is refused";
}

}  // namespace
