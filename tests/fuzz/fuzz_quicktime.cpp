// A movie file's bytes: the top-level 'moov' read through the file walk, the first track's
// chain down to 'stbl' and its sample tables, as the native movie reader opens a clip.
#include <cstdio>
#include <vector>

#include "formats/quicktime/quicktime.h"
#include "tests/fuzz/targets.h"

namespace {

// Large enough for any moov a fuzzer input can hold; the reader's own limit is far higher.
constexpr size_t kMaxMoovBytes = size_t(1) << 24;

bool find_stbl(std::span<const uint8_t> moov, MovAtom atom, MovAtom* stbl) {
  for (const uint32_t type : {mov_fourcc("trak"), mov_fourcc("mdia"), mov_fourcc("minf"), mov_fourcc("stbl")}) {
    if (!find_child(moov, atom, type, &atom)) return false;
    fuzz::require(atom.body() <= atom.end() && atom.end() <= moov.size(), "a found child lies inside the buffer");
  }
  *stbl = atom;
  return true;
}

}  // namespace

int fuzz_quicktime(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  MovAtom top;
  if (find_atom(bytes, 0, size, mov_fourcc("mdat"), &top) >= 0) {
    fuzz::require(top.end() <= size && top.size >= top.header_size, "a found atom lies inside the bytes");
  }
  // fmemopen wants a writable buffer and at least one byte.
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  if (copy.empty()) return 0;
  std::FILE* file = fmemopen(copy.data(), copy.size(), "rb");
  fuzz::require(file != nullptr, "fmemopen opens the bytes");
  std::vector<uint8_t> moov;
  MovAtom root;
  const bool read = mov_read_moov(file, size, kMaxMoovBytes, moov, &root);
  std::fclose(file);
  if (!read) return 0;
  fuzz::require(root.offset == 0 && root.size == moov.size(), "the moov buffer holds the atom whole");
  MovAtom stbl;
  MovSampleTable table;
  if (!find_stbl(moov, root, &stbl) || mov_parse_sample_table(moov, stbl, &table) != 0) return 0;
  fuzz::require(table.width > 0 && table.height > 0, "a parsed table has geometry");
  fuzz::require(!table.frame_sizes.empty() && table.frame_sizes.size() <= 1000000 &&
                    table.frame_offsets.size() == table.frame_sizes.size(),
                "a parsed table has one offset per frame");
  return 0;
}

QUENRA_FUZZ_ENTRY(fuzz_quicktime)
