/*
 * Packs a 16-bit colour filter mosaic into one frame: a header, a table of tile sizes and the
 * tiles. prores_raw_enc checks its input, lays out the tile grid and codes tiles in parallel, each
 * into its own vector. For a tile, four colour components are quantised in 16x16 pixel blocks,
 * padded where they cross the frame edge, then entropy coded into separate segments. The output is
 * assembled on the calling thread once all sizes are known. The header template is shared by all
 * calls, so replace it only while no encode is running.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "base/diag.h"
#include "base/parallel.h"
#include "codecs/prores_raw.h"
#include "codecs/prores_raw_entropy.h"
#include "codecs/prores_raw_idct.h"

namespace {

using prores_raw::Block;

constexpr size_t kFrameHeaderSize = kProresRawFrameHeaderBytes;
constexpr uint16_t kHeaderLength = 88;
constexpr size_t kTemplateOffset = 10;
constexpr size_t kTileHeaderSize = 8;
constexpr int kBlockPixels = 16;
constexpr int kComponents = 4;
constexpr int kMaxDimension = 0xFFFF;    // width and height are 16-bit fields
constexpr uint8_t kQuantiserScale = 15;  // the decoder's factor (1 * 15) >> 1 is the step
constexpr int kMaxThreads = 32;
constexpr int kThreadsWhenUnknown = 4;

// Every tile fits its 16-bit size field, so no tile can ever be cut.
constexpr size_t kMaxTileBytes = kTileHeaderSize + kComponents * prores_raw::kMaxSegmentBytes;
static_assert(kMaxTileBytes <= 0xFFFF, "a worst-case tile must fit the 16-bit tile table");
static_assert(prores_raw::kQuantiserStep == (1 * kQuantiserScale) >> 1);

// Copied into bytes 10..95 of every frame; width and height are written over bytes 6..9.
std::array<uint8_t, 86> frame_header_template = {
    0x00, 0x01, 0x70, 0x65, 0x61, 0x63, 0x16, 0x80, 0x0b, 0xe0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf7, 0xff,
    0x3f, 0xcc, 0x20, 0x00, 0x40, 0x06, 0x00, 0x00, 0x3f, 0x2a, 0x55, 0x97, 0x3e, 0x3b, 0x3b, 0x8b, 0x3d, 0xd1,
    0x64, 0x5c, 0x3e, 0x93, 0xd9, 0x20, 0x3f, 0x37, 0x15, 0x22, 0xbb, 0x80, 0xd8, 0xda, 0x3c, 0x1f, 0x7a, 0xdd,
    0xbd, 0x8c, 0x0f, 0x2a, 0x3f, 0x92, 0xe8, 0x3e, 0x41, 0xb8, 0x51, 0xec, 0x0e, 0xd8, 0x00, 0x38, 0x00, 0xc0,
    0x01, 0x40, 0x01, 0xd7, 0x03, 0x79, 0x07, 0xb2, 0x12, 0x33, 0x2b, 0xca, 0x69, 0xb1};

// Borrows the caller's samples, which must outlive the parallel loop. Rows are packed: row r
// starts at mosaic + r * width.
struct Frame {
  const uint16_t* mosaic;
  int width;
  int height;
  ProresRawTileGrid grid;
};

// Index i of a frame side of `size` samples, or past it the last index of the same CFA colour
// (two back in the mosaic per colour), so padding repeats the edge without mixing colours.
[[nodiscard]] size_t same_colour_inside(size_t i, size_t size) {
  if (i < size) return i;
  const size_t last = size - 1;
  // The step back keeps the parity of i. With size 6, index 6 gives 4 and index 7 gives 5. With
  // size 1 there is no second colour to step back to, so 0 is used and last - 1 cannot wrap.
  return (i - last) % 2 == 0 || last == 0 ? last : last - 1;
}

// A block reaching past the frame's right or bottom edge, made whole from the frame's last
// columns and rows of each colour.
void pad_block(const Frame& frame, size_t x, size_t y, std::array<uint16_t, kBlockPixels * kBlockPixels>& block) {
  const size_t width = size_t(frame.width), height = size_t(frame.height);
  for (size_t r = 0; r < kBlockPixels; ++r) {
    const uint16_t* const row = frame.mosaic + same_colour_inside(y + r, height) * width;
    for (size_t c = 0; c < kBlockPixels; ++c) block[r * kBlockPixels + c] = row[same_colour_inside(x + c, width)];
  }
}

// Bit 1 of component picks the row of the 2x2 colour cell and bit 0 the column, so component 2 is
// the odd row and even column. Returns the bytes used in segment.
[[nodiscard]] size_t encode_component(const Frame& frame, int component, const ProresRawTileSite& site,
                                      std::span<uint8_t> segment) {
  // Left uninitialised: only the first site.blocks entries are filled and passed on, so that count
  // must not exceed the array.
  std::array<Block, prores_raw::kMaxSegmentBlocks> coded;
  const size_t width = size_t(frame.width), y = size_t(site.y0), dy = size_t(component >> 1);
  const bool odd_sites = (component & 1) != 0;
  const bool whole_rows = y + kBlockPixels <= size_t(frame.height);
  const uint16_t* const rows = frame.mosaic + (y + dy) * width;
  for (size_t b = 0; b < size_t(site.blocks); ++b) {
    const size_t x = size_t(site.x0) + b * kBlockPixels;
    if (whole_rows && x + kBlockPixels <= width) {
      // The doubled stride skips the rows of the other two components. This direct path reads the
      // mosaic in place, so the whole 16x16 area must lie inside the frame.
      prores_raw::block_kernels().quantise_block(rows + x, 2 * width, odd_sites, coded[b]);
    } else {
      std::array<uint16_t, kBlockPixels * kBlockPixels> padded;
      pad_block(frame, x, y, padded);
      // Padding kept each sample's row and column parity, so the same dy and odd_sites select this
      // component here too, with the stride now that of the small copy.
      prores_raw::block_kernels().quantise_block(padded.data() + dy * kBlockPixels, 2 * kBlockPixels, odd_sites,
                                                 coded[b]);
    }
  }
  // All blocks must be quantised by now, because the AC values are interleaved across them. flush
  // fills the last byte with 0 bits, so a segment ends on a byte boundary.
  prores_raw::BitWriter writer(segment);
  prores_raw::write_component(writer, std::span<const Block>(coded.data(), size_t(site.blocks)));
  return writer.flush();  // never past the segment: it is sized for the worst case
}

// Tile layout: 64, the quantiser scale, the sizes of segments 2, 1 and 3, then the segments in
// the order 2, 1, 3, 0.
void encode_tile(const Frame& frame, size_t tile, std::vector<uint8_t>& out) {
  const ProresRawTileSite site = prores_raw_tile_site(frame.grid, tile);
  std::array<std::array<uint8_t, prores_raw::kMaxSegmentBytes>, kComponents> segments;
  std::array<size_t, kComponents> sizes{};
  for (int k = 0; k < kComponents; ++k) sizes[size_t(k)] = encode_component(frame, k, site, segments[size_t(k)]);
  size_t total = kTileHeaderSize;
  for (const size_t size : sizes) total += size;
  // May throw std::bad_alloc, which the worker body in prores_raw_enc catches.
  out.resize(total);
  uint8_t* at = out.data();
  *at++ = 64;
  *at++ = kQuantiserScale;
  // Segment 0 has no stored size; it is what remains of the tile. With sizes 100, 90 and 80 in a
  // 400-byte tile, it takes 400 - 8 - 270 = 122 bytes.
  for (const size_t k : {size_t(2), size_t(1), size_t(3)}) {
    *at++ = uint8_t(sizes[k] >> 8);
    *at++ = uint8_t(sizes[k]);
  }
  for (const size_t k : {size_t(2), size_t(1), size_t(3), size_t(0)}) {
    std::memcpy(at, segments[k].data(), sizes[k]);
    at += sizes[k];
  }
}

// Writes the low bytes of value, highest first: 0x1234 in 2 bytes gives 0x12, 0x34. Higher bits
// are dropped, so callers must check the range first.
void put_be(uint8_t* at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) at[i] = uint8_t(value >> (8 * (bytes - 1 - i)));
}

}  // namespace

// Makes later frames carry the header fields of an existing frame. Returns -1 and keeps the
// current template if the input is null, too short or lacks the "prrf" tag.
int prores_raw_set_frame_header(const uint8_t* frame, size_t size) {
  if (frame == nullptr || size < kFrameHeaderSize || std::memcmp(frame + 4, "prrf", 4) != 0) return -1;
  std::memcpy(frame_header_template.data(), frame + kTemplateOffset, frame_header_template.size());
  return 0;
}

int prores_raw_encode_threads() {
  const char* text = std::getenv("PRORES_THREADS");
  long threads = text == nullptr ? 0 : std::strtol(text, nullptr, 10);  // text and "" give 0
  // Zero, negative or non-numeric settings fall back to the processor count, which the library may
  // report as 0 when unknown. A setting of 64 is cut to 32 below.
  if (threads <= 0) {
    const unsigned processors = std::thread::hardware_concurrency();
    threads = processors > 0 ? long(processors) : kThreadsWhenUnknown;
  }
  return int(std::min<long>(threads, kMaxThreads));
}

// Returns the frame's size in bytes, or -1 on failure with output left untouched. The mosaic must
// hold width * height samples.
int64_t prores_raw_enc(const uint16_t* mosaic, int width, int height, uint8_t* output, size_t capacity) {
  if (mosaic == nullptr || output == nullptr || width <= 0 || height <= 0 || width > kMaxDimension ||
      height > kMaxDimension) {
    base::diag("prores_raw_enc: invalid frame (%dx%d)\n", width, height);
    return -1;
  }
  const ProresRawTileGrid grid = prores_raw_tile_grid(width, height);
  std::vector<std::vector<uint8_t>> tiles;
  try {
    tiles.resize(grid.tile_count);
  } catch (const std::bad_alloc&) {
    base::diag("prores_raw_enc: cannot allocate %zu tiles\n", grid.tile_count);
    return -1;
  }
  const Frame frame{mosaic, width, height, grid};
  std::atomic<bool> out_of_memory{false};
  base::parallel_for_capped(grid.tile_count, prores_raw_encode_threads(), [&](size_t tile) {
    // The exception is turned into a flag here rather than leaving the worker body; the flag is
    // atomic because several workers may set it.
    try {
      encode_tile(frame, tile, tiles[tile]);
    } catch (const std::bad_alloc&) {
      out_of_memory.store(true);
    }
  });
  if (out_of_memory.load()) {
    base::diag("prores_raw_enc: out of memory while coding tiles\n");
    return -1;
  }

  // The frame size is a 32-bit field; check everything fits before writing anything.
  const size_t limit = std::min<size_t>(capacity, UINT32_MAX);
  // Header and size table come first: three tiles of 100, 200 and 50 bytes end at the header size
  // + 6 + 350.
  size_t end = kFrameHeaderSize + 2 * grid.tile_count;
  for (size_t i = 0; i < grid.tile_count; ++i) {
    end += tiles[i].size();
    if (end > limit) {
      base::diag("prores_raw_enc: output buffer overflow at tile %zu/%zu (capacity %zu)\n", i + 1, grid.tile_count,
                 capacity);
      return -1;
    }
  }

  std::memset(output, 0, kFrameHeaderSize);
  put_be(output, end, 4);
  std::memcpy(output + 4, "prrf", 4);
  put_be(output + 8, kHeaderLength, 2);
  std::memcpy(output + kTemplateOffset, frame_header_template.data(), frame_header_template.size());
  // Bytes 16 to 19 lie inside the range just copied, so both size writes must follow the copy, or
  // the template's dimensions would remain.
  put_be(output + 16, uint64_t(width), 2);
  put_be(output + 18, uint64_t(height), 2);
  uint8_t* data = output + kFrameHeaderSize + 2 * grid.tile_count;
  for (size_t i = 0; i < grid.tile_count; ++i) {
    // Two bytes are enough because of the worst-case tile assertion above. Table entries and tile
    // data share the grid's order.
    put_be(output + kFrameHeaderSize + 2 * i, tiles[i].size(), 2);
    std::memcpy(data, tiles[i].data(), tiles[i].size());
    data += tiles[i].size();
  }
  return int64_t(end);
}
