// The QuickTime atom walk, over a file or over bytes in memory, and the first track's sample
// tables read through ByteReader.
#include <algorithm>
#include <array>

#include "base/byte_reader.h"
#include "base/diag.h"
#include "formats/quicktime/quicktime.h"

namespace {

// Upper bound on the sample count. When 'stsz' gives one common size there is no table to measure
// the count against, so this is all that limits the allocation in read_sizes.
constexpr uint32_t kMaxFrames = 1000000;

// read_header(offset, out) fills up to 16 bytes at offset and returns how many it got.
template <typename ReadHeader>
int64_t walk_atoms(ReadHeader&& read_header, uint64_t start, uint64_t end, uint32_t type, MovAtom* found) {
  uint64_t offset = start;
  // end >= 8 is tested first because end - 8 is unsigned and would wrap. A tail shorter than a
  // header ends the walk as not found.
  while (end >= 8 && offset <= end - 8) {
    std::array<uint8_t, 16> header{};
    // The request is clipped to the range, so a bare 8-byte atom at its very end still parses.
    const size_t got =
        read_header(offset, std::span<uint8_t>(header.data(), size_t(std::min<uint64_t>(16, end - offset))));
    if (got < 8) return -1;
    base::ByteReader r(std::span<const uint8_t>(header.data(), got), base::ByteOrder::big);
    MovAtom atom;
    atom.offset = offset;
    atom.size = r.u32();
    atom.type = r.u32();
    atom.header_size = 8;
    if (atom.size == 1) {
      // Size 1 means the real size follows the type as 64 bits; the read fails if the range ends
      // before it.
      atom.size = r.u64();
      atom.header_size = 16;
      if (!r.ok()) return -1;
    } else if (atom.size == 0) {
      // Size 0 means the atom runs to the end of the range: at offset 40 of 100 it becomes 60.
      atom.size = end - offset;
    }
    // Compared as a difference so a huge 64-bit size cannot wrap the offset around.
    if (atom.size < atom.header_size || atom.size > end - offset) return -1;
    if (atom.type == type) {
      if (found) *found = atom;
      return int64_t(offset);
    }
    // The size is at least the header's by now, so each step advances by 8 bytes or more and the
    // loop ends.
    offset += atom.size;
  }
  return -1;
}

}  // namespace

// Returns the atom's absolute file offset, or -1; the file position is left wherever the last
// header read ended.
int64_t find_atom(std::FILE* file, uint64_t start, uint64_t end, uint32_t type, MovAtom* found) {
  if (!file) return -1;
  const auto read_header = [file](uint64_t offset, std::span<uint8_t> out) -> size_t {
    // An offset above INT64_MAX would turn negative as off_t. Returning 0 bytes makes walk_atoms
    // give up with -1.
    if (offset > uint64_t(INT64_MAX) || ::fseeko(file, off_t(offset), SEEK_SET) != 0) return 0;
    return std::fread(out.data(), 1, out.size(), file);
  };
  return walk_atoms(read_header, start, end, type, found);
}

// Offsets count from the start of bytes. Atom sizes are checked against end alone, so callers keep
// end within the span.
int64_t find_atom(std::span<const uint8_t> bytes, uint64_t start, uint64_t end, uint32_t type, MovAtom* found) {
  const auto read_header = [bytes](uint64_t offset, std::span<uint8_t> out) -> size_t {
    if (offset >= bytes.size()) return 0;
    const size_t n = std::min<size_t>(out.size(), bytes.size() - size_t(offset));
    std::copy_n(bytes.begin() + ptrdiff_t(offset), n, out.begin());
    return n;
  };
  return walk_atoms(read_header, start, end, type, found);
}

// Looks at direct children only. Offset 0 is a valid hit, hence >= 0; parent's offsets must refer
// to the same bytes.
bool find_child(std::span<const uint8_t> bytes, const MovAtom& parent, uint32_t type, MovAtom* found) {
  return find_atom(bytes, parent.body(), parent.end(), type, found) >= 0;
}

// Loads the whole atom, header included. The size is held to max_bytes before the buffer grows;
// atom is set only on success, though moov may already be resized on failure.
bool mov_read_moov(std::FILE* file, uint64_t file_size, size_t max_bytes, std::vector<uint8_t>& moov, MovAtom* atom) {
  MovAtom found;
  if (find_atom(file, 0, file_size, mov_fourcc("moov"), &found) < 0 || found.size > max_bytes) return false;
  moov.resize(size_t(found.size));
  if (::fseeko(file, off_t(found.offset), SEEK_SET) != 0 ||
      std::fread(moov.data(), 1, moov.size(), file) != moov.size()) {
    return false;
  }
  // Rebased from file to buffer: a 'moov' at 5000 of size 800 now spans 0 to 800 in moov, as
  // find_child needs.
  found.offset = 0;
  *atom = found;
  return true;
}

namespace {

// The body of a full atom (version/flags first) as a big-endian reader.
base::ByteReader atom_reader(std::span<const uint8_t> bytes, const MovAtom& atom) {
  const base::ByteReader all(bytes, base::ByteOrder::big);
  return all.sub_reader(size_t(atom.body()), size_t(atom.end() - atom.body()));
}

// Reports failure by leaving width and height at 0, which mov_parse_sample_table rejects.
void read_geometry(std::span<const uint8_t> bytes, const MovAtom& stbl, MovSampleTable* table) {
  MovAtom stsd;
  if (!find_child(bytes, stbl, mov_fourcc("stsd"), &stsd)) return;
  // After version/flags and the entry count: the first entry, width and height at 32 and 34.
  base::ByteReader r = atom_reader(bytes, stsd);
  r.seek(8 + 32);
  const uint16_t width = r.u16(), height = r.u16();
  if (!r.ok()) return;
  table->width = width;
  table->height = height;
}

bool read_sizes(std::span<const uint8_t> bytes, const MovAtom& stbl, MovSampleTable* table) {
  MovAtom stsz;
  if (!find_child(bytes, stbl, mov_fourcc("stsz"), &stsz)) return false;
  base::ByteReader r = atom_reader(bytes, stsz);
  r.skip(4);  // version/flags
  const uint32_t common_size = r.u32(), count = r.u32();
  if (!r.ok() || count < 1 || count > kMaxFrames) return false;
  if (common_size != 0) {
    table->frame_sizes.assign(count, common_size);
    return true;
  }
  // Checked before resizing, so a count the atom cannot hold allocates nothing: 3 samples need 12
  // bytes here.
  if (!r.contains(r.position(), count, 4)) return false;
  table->frame_sizes.resize(count);
  for (auto& size : table->frame_sizes) size = r.u32();
  return r.ok();
}

// Must run after read_sizes, whose frame count it compares with. The 64-bit 'co64' is preferred
// over 'stco'.
bool read_offsets(std::span<const uint8_t> bytes, const MovAtom& stbl, MovSampleTable* table) {
  MovAtom chunks;
  const bool wide = find_child(bytes, stbl, mov_fourcc("co64"), &chunks);
  if (!wide && !find_child(bytes, stbl, mov_fourcc("stco"), &chunks)) return false;
  base::ByteReader r = atom_reader(bytes, chunks);
  r.skip(4);
  const uint32_t count = r.u32();
  // One frame per chunk: a movie with several frames per chunk fails here.
  if (!r.ok() || count != table->frame_sizes.size()) return false;
  if (!r.contains(r.position(), count, wide ? 8 : 4)) return false;
  table->frame_offsets.resize(count);
  for (auto& offset : table->frame_offsets) offset = wide ? r.u64() : r.u32();
  return r.ok();
}

}  // namespace

int mov_parse_sample_table(std::span<const uint8_t> bytes, const MovAtom& stbl, MovSampleTable* table) {
  if (!table) return -1;
  *table = MovSampleTable{};
  read_geometry(bytes, stbl, table);
  if (table->width <= 0 || table->height <= 0) {
    base::diag("mov_reader: invalid dimensions %dx%d\n", table->width, table->height);
    return -1;
  }
  // The order matters: read_offsets needs the sizes. On failure the table is cleared, so no
  // half-filled one is returned.
  if (!read_sizes(bytes, stbl, table) || !read_offsets(bytes, stbl, table)) {
    *table = MovSampleTable{};
    return -1;
  }
  return 0;
}
