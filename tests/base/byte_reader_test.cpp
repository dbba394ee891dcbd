/*
 * Checks that a bounds-checked reader decodes integers in either byte order and turns reads, seeks
 * and ranges past the end into a failed state.
 */
#include "base/byte_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ByteReader, ReadsBothByteOrdersAndStopsAtTheEnd) {
  const std::vector<uint8_t> bytes = {0x12, 0x34, 0x56, 0x78, 0x9a};
  base::ByteReader little(bytes, base::ByteOrder::little);
  EXPECT_EQ(little.u32(), 0x78563412u);
  EXPECT_TRUE(little.ok());
  EXPECT_EQ(little.u16(), 0u);  // one byte left: zero and a sticky error
  EXPECT_FALSE(little.ok());
  EXPECT_EQ(little.u8(), 0u);

  base::ByteReader big(bytes, base::ByteOrder::big);
  EXPECT_EQ(big.u16(), 0x1234u);
  EXPECT_EQ(big.u16(), 0x5678u);
  EXPECT_EQ(big.remaining(), 1u);
}

TEST(ByteReader, SubReadersAndRangeChecksRejectOverflow) {
  const std::vector<uint8_t> bytes(16, 7);
  const base::ByteReader reader(bytes);
  // Of 16 bytes, 8 + 8 just fits and 8 + 9 doesn't. SIZE_MAX + 2 wraps round to 1, which a plain
  // sum would accept.
  EXPECT_TRUE(reader.sub_reader(8, 8).ok());
  EXPECT_FALSE(reader.sub_reader(8, 9).ok());
  EXPECT_FALSE(reader.sub_reader(SIZE_MAX, 2).ok());
  // Offset, count and element size: 4 + 3 * 4 = 16 ends exactly at the end, while 4 + 4 * 4 = 20
  // runs past it.
  EXPECT_TRUE(reader.contains(4, 3, 4));
  EXPECT_FALSE(reader.contains(4, 4, 4));
  EXPECT_FALSE(reader.contains(0, SIZE_MAX / 2, 4));  // count * size overflows
  base::ByteReader r = reader;
  r.seek(17);
  EXPECT_FALSE(r.ok());
}

}  // namespace
