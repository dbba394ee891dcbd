// HPXL hot-pixel profiles: choosing the block of the nearest ISO, reading and writing files,
// and the repair of listed pixels from their same-colour neighbours.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

#include "base/byte_reader.h"
#include "base/diag.h"
#include "base/files.h"
#include "engine/fixed_pattern.h"
#include "engine/same_colour_neighbours.h"
#include "engine/sample_buffer.h"
#include "formats/clip.h"

namespace {

constexpr std::array<uint8_t, 4> kMagic = {'H', 'P', 'X', 'L'};
// A uint16 row, then a uint16 column.
constexpr size_t kEntryBytes = 4;
constexpr size_t kMaxBlocks = 0xFFFF;
// Pixel positions are stored as uint16.
constexpr int kMaxCoordinates = 0x10000;

// unique_ptr does not call its deleter for null, so a failed open never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

template <size_t N>
[[nodiscard]] bool read_exact(std::FILE* file, std::array<uint8_t, N>& bytes) {
  return std::fread(bytes.data(), 1, N, file) == N;
}

// Remembers where a block's entries lie, so that after the scan only the chosen block is read.
struct BlockPlace {
  int32_t iso;
  int32_t count;
  int64_t first_entry;  // file offset
};

// Scans the block headers for the ISO nearest to iso; the first of equally near blocks wins.
// A short read or a negative pixel count (after which no block can be located) ends the scan.
std::optional<BlockPlace> nearest_block(std::FILE* file, int block_count, int iso) {
  std::optional<BlockPlace> best;
  int64_t best_distance = 0;
  for (int b = 0; b < block_count; ++b) {
    std::array<uint8_t, 8> bytes;
    if (!read_exact(file, bytes)) break;
    base::ByteReader reader(bytes);
    const auto block_iso = int32_t(reader.u32());
    const auto count = int32_t(reader.u32());
    if (count < 0) break;
    // Widened to 64 bits because the difference of two int32 values can overflow. For ISO 1200,
    // blocks of 800 and 1600 are both 400 away, and the strict comparison below keeps whichever
    // comes first.
    const int64_t distance = std::abs(int64_t(iso) - int64_t(block_iso));
    if (!best || distance < best_distance) {
      // The position just after the block header: 20 for the first block, as the file starts with
      // 4 bytes of magic and 8 of header words.
      best = BlockPlace{block_iso, count, int64_t(ftello(file))};
      best_distance = distance;
    }
    // Jumps over the entries to the next header; a count of 3 skips 12 bytes. A seek past the end
    // can succeed, and the next header read then ends the scan.
    if (fseeko(file, off_t(count) * off_t(kEntryBytes), SEEK_CUR) != 0) break;
  }
  return best;
}

// Entries of the block that the file actually holds, so a tiny file never claims a huge list.
int32_t entries_present(const char* path, const BlockPlace& block) {
  const int64_t size = base::file_size(path);
  if (size <= block.first_entry) return 0;
  // With entries from offset 20 in a 30-byte file, a count of 100 becomes 10 / 4 = 2; the partial
  // third entry is dropped.
  return int32_t(std::min<int64_t>(block.count, (size - block.first_entry) / int64_t(kEntryBytes)));
}

// Reads up to wanted (row, column) entries from the current position; returns how many it got.
int32_t read_entries(std::FILE* file, int32_t wanted, uint16_t* rows, uint16_t* columns) {
  // Reading in pieces of up to 4096 entries keeps the stack buffer at 16 KB however long the list
  // is.
  std::array<uint8_t, 4096 * kEntryBytes> chunk;
  int32_t done = 0;
  while (done < wanted) {
    const size_t asked = std::min(size_t(wanted - done), chunk.size() / kEntryBytes);
    const size_t got = std::fread(chunk.data(), kEntryBytes, asked, file);
    base::ByteReader reader(std::span<const uint8_t>(chunk.data(), got * kEntryBytes));
    for (size_t i = 0; i < got; ++i, ++done) {
      rows[done] = reader.u16();
      columns[done] = reader.u16();
    }
    // A short read means the end of the file or an error, so the loop stops with what it has.
    if (got < asked) break;
  }
  return done;
}

// Appends the low bytes of value, least significant first: 800 (0x0320) in 2 bytes becomes 0x20,
// 0x03.
void put_le(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

}  // namespace

HotPixelProfile* hotpixel_profile_load(const char* path, int iso) {
  const File file(path ? std::fopen(path, "rb") : nullptr);
  if (!file) {
    base::diag("hotpixel_profile: cannot open %s\n", path ? path : "");
    return nullptr;
  }
  std::array<uint8_t, 4> magic;
  if (!read_exact(file.get(), magic) || magic != kMagic) {
    base::diag("hotpixel_profile: invalid magic\n");
    return nullptr;
  }
  std::array<uint8_t, 8> header;
  if (!read_exact(file.get(), header)) {
    base::diag("hotpixel_profile: truncated header\n");
    return nullptr;
  }
  base::ByteReader words(header);
  words.skip(4);  // two reserved words
  // The fourth word stays in the buffer unread; the file already stands at the first block.
  const int block_count = words.u16();

  const auto block = nearest_block(file.get(), block_count, iso);
  if (!block || block->iso == 0 || block->count == 0) {
    base::diag("hotpixel_profile: no ISO match for %d\n", iso);
    return nullptr;
  }
  base::diag("hotpixel_profile: ISO %d → using profile ISO %d (%d hot pixels)\n", iso, block->iso, block->count);

  const int32_t present = entries_present(path, *block);
  auto profile = engine_internal::allocate_samples<HotPixelProfile>(1);
  auto rows = engine_internal::allocate_samples<uint16_t>(size_t(present));
  auto columns = engine_internal::allocate_samples<uint16_t>(size_t(present));
  if (!profile || !rows || !columns) {
    base::diag("hotpixel_profile: out of memory for %d pixels\n", present);
    return nullptr;
  }
  // The scan left the file further on, so it returns to the chosen block's entries.
  const bool placed = fseeko(file.get(), off_t(block->first_entry), SEEK_SET) == 0;
  const int32_t read = placed ? read_entries(file.get(), present, rows.get(), columns.get()) : 0;
  // Compared with the count in the block header, not with present, so that entries cut off before
  // reading are reported too.
  if (read < block->count) base::diag("hotpixel_profile: truncated at pixel %d\n", read);
  // The lists are handed over only here, after the last step that can fail; until then an early
  // return frees them.
  profile[0] = HotPixelProfile{read, rows.release(), columns.release(), uint32_t(block->iso)};
  return profile.release();
}

void hotpixel_apply(const HotPixelProfile* profile, uint16_t* frame, int width, int height) {
  if (!profile || !frame) return;
  for (int32_t i = 0; i < profile->count; ++i) {
    const int row = profile->rows[i], column = profile->columns[i];
    // A profile can list positions beyond this frame's size; they are passed over, as writing them
    // would leave the buffer.
    if (row >= height || column >= width) continue;
    uint16_t around[9];
    const int count = engine_internal::gather_same_colour(frame, width, height, row, column,
                                                          engine_internal::Centre::excluded, around);
    // A frame as small as 2x2 has no same-colour neighbours, and the pixel stays as it is.
    if (count == 0) continue;
    engine_internal::sort_few(around, count);
    const int middle = count / 2;
    // An odd count takes the middle value, as with the 3 neighbours of a corner. An even one
    // averages the middle two: 100, 102, 110, 900 gives (102 + 110) >> 1 = 106.
    frame[size_t(row) * size_t(width) + size_t(column)] =
        count % 2 ? around[middle] : uint16_t((around[middle - 1] + around[middle]) >> 1);
  }
}

void hotpixel_profile_free(HotPixelProfile* profile) {
  if (!profile) return;
  // The lists go before the record that points to them.
  std::free(profile->rows);
  std::free(profile->columns);
  std::free(profile);
}

std::vector<uint8_t> hotpixel_profile_encode(std::span<const HotPixelList> blocks) {
  // The count is stored in 16 bits; 65536 blocks would be written as 0.
  if (blocks.size() > kMaxBlocks) return {};
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  put_le(out, 0, 2);
  put_le(out, 0, 2);
  put_le(out, uint32_t(blocks.size()), 2);
  put_le(out, 0, 2);
  for (const HotPixelList& block : blocks) {
    const size_t count = block.rows.size();
    // An empty result can only mean failure, since even a file without blocks has 12 bytes.
    if (block.columns.size() != count || count > size_t(std::numeric_limits<int32_t>::max())) return {};
    put_le(out, uint32_t(block.iso), 4);
    put_le(out, uint32_t(count), 4);
    for (size_t i = 0; i < count; ++i) {
      put_le(out, block.rows[i], 2);
      put_le(out, block.columns[i], 2);
    }
  }
  return out;
}

int hotpixel_list_from_clip(const char* clip_path, int iso, HotPixelList* list) {
  int width = 0, height = 0;
  if (!clip_path || !list || clip_probe_dimensions(clip_path, &width, &height) != 0) return -1;
  // A side of 65536 is still accepted, as its last index is 65535.
  if (width <= 0 || height <= 0 || width > kMaxCoordinates || height > kMaxCoordinates) {
    base::diag("hotpixel_profile: a %dx%d frame does not fit 16-bit pixel positions\n", width, height);
    return -1;
  }
  const auto dark = engine_internal::allocate_samples<uint16_t>(size_t(width) * size_t(height));
  int hot = 0;
  // The caller's list is replaced only after the estimate succeeds.
  if (!dark || estimate_dark_frame(clip_path, width, height, dark.get(), &hot) != 0) return -1;
  *list = HotPixelList{};
  list->iso = iso;
  list->rows.reserve(size_t(hot));
  list->columns.reserve(size_t(hot));
  for (int r = 0; r < height; ++r) {
    for (int q = 0; q < width; ++q) {
      // A nonzero offset marks a hot pixel. The list comes out row by row, which is then the order
      // hotpixel_apply repairs in.
      if (dark[size_t(r) * size_t(width) + size_t(q)] == 0) continue;
      list->rows.push_back(uint16_t(r));
      list->columns.push_back(uint16_t(q));
    }
  }
  return 0;
}

int write_hotpixel_profile(const char* clip, int iso, const char* output, int* pixel_count) {
  if (!clip || !output) return engine_input_error;
  // Checked before the estimate, so that a refusal comes without reading through the clip.
  if (clip_would_overwrite(clip, output)) {
    base::diag("hotpixel_profile: '%s' would overwrite the clip '%s'\n", output, clip);
    return engine_output_error;
  }
  HotPixelList list;
  if (hotpixel_list_from_clip(clip, iso, &list) != 0) {
    base::diag("hotpixel_profile: cannot estimate hot pixels from %s\n", clip);
    return engine_input_error;
  }
  const auto bytes = hotpixel_profile_encode(std::span<const HotPixelList>(&list, 1));
  if (bytes.empty() || !base::write_file_atomic(output, bytes)) {
    base::diag("hotpixel_profile: cannot write %s\n", output);
    return engine_output_error;
  }
  // Set only once the file is in place; on failure the caller's value is untouched.
  if (pixel_count) *pixel_count = int(list.rows.size());
  return engine_ok;
}
