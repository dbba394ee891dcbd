/*
 * Parses one TIFF directory into undecoded entries and lays directories out in either byte order.
 * Writing takes two passes: the caller adds up ifd_size to place each directory and size the
 * buffer, then write_ifd fills it, so both must agree on which values go out of line and how they
 * are padded.
 */
#include "formats/tiff/tiff_ifd.h"

#include <algorithm>

namespace tiff {

std::vector<IfdEntry> read_ifd(const base::ByteReader& file, uint64_t offset) {
  std::vector<IfdEntry> entries;
  if (offset > file.size()) return entries;
  base::ByteReader r = file;
  r.seek(size_t(offset));
  const uint16_t count = r.u16();
  // Count and table extent are checked before the resize, so a bad count allocates nothing and the
  // loop reads only inside the file.
  if (!r.ok() || count < 1 || count > dng_internal::kMaxIfdEntries || !r.contains(r.position(), count, 12)) {
    return entries;
  }
  entries.resize(count);
  for (IfdEntry& e : entries) {
    e.tag = r.u16();
    e.type = r.u16();
    e.count = r.u32();
    e.field_offset = r.position();
    const auto field = r.bytes(4);
    std::copy(field.begin(), field.end(), e.field.begin());
    e.value_offset = base::ByteReader(field, file.order()).u32();
  }
  return entries;
}

namespace {

size_t padded(size_t n) { return (n + 1) & ~size_t(1); }

}  // namespace

size_t ifd_size(std::span<const IfdRecord> records) {
  size_t size = 2 + 12 * records.size() + 4;
  for (const IfdRecord& r : records) {
    if (r.value.size() > 4) size += padded(r.value.size());
  }
  return size;
}

void write_ifd(std::span<const IfdRecord> records, size_t offset, bool big_endian, std::span<uint8_t> out) {
  uint8_t* base = out.data();
  put16(base + offset, uint16_t(records.size()), big_endian);
  size_t entry_at = offset + 2;
  // Out-of-line values start after the count, the entries and the 4-byte next-IFD offset: 3
  // records at offset 8 put them at 8 + 6 + 36 = 50.
  size_t value_at = offset + 6 + 12 * records.size();
  for (const IfdRecord& r : records) {
    put16(base + entry_at, r.tag, big_endian);
    put16(base + entry_at + 2, r.type, big_endian);
    put32(base + entry_at + 4, r.count, big_endian);
    if (r.value.size() <= 4) {
      std::fill_n(base + entry_at + 8, 4, uint8_t(0));
      std::copy(r.value.begin(), r.value.end(), base + entry_at + 8);
    } else {
      put32(base + entry_at + 8, uint32_t(value_at), big_endian);
      std::copy(r.value.begin(), r.value.end(), base + value_at);
      // The padding byte after an odd-length value is skipped, not written, so it keeps what out
      // already held.
      value_at += padded(r.value.size());
    }
    entry_at += 12;
  }
  put32(base + entry_at, 0, big_endian);
}

void write_header(bool big_endian, uint32_t ifd0_offset, std::span<uint8_t> out) {
  out[0] = out[1] = big_endian ? 'M' : 'I';
  put16(out.data() + 2, 42, big_endian);
  put32(out.data() + 4, ifd0_offset, big_endian);
}

}  // namespace tiff
