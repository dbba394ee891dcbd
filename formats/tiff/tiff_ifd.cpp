#include "formats/tiff/tiff_ifd.h"

namespace tiff {

std::vector<IfdEntry> read_ifd(const base::ByteReader& file, uint64_t offset) {
  std::vector<IfdEntry> entries;
  if (offset > file.size()) return entries;
  base::ByteReader r = file;
  r.seek(size_t(offset));
  const uint16_t count = r.u16();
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

}  // namespace tiff
