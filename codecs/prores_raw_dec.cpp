/*
 * Decodes a frame in two stages: a serial pass checks the header and turns the table of tile sizes
 * into offsets, then workers decode the tiles in parallel into one shared mosaic. Each tile is
 * split into four component segments, whose blocks are entropy decoded and then reconstructed onto
 * every second row and column of the mosaic. The grid functions decide where a tile lies and how
 * many blocks it has, so the table check and the tile decoding must use the same grid. A failing
 * tile sets the job's error flag, which makes later tiles return at once and the whole call fail.
 */
#include <algorithm>
#include <atomic>
#include <bit>
#include <new>
#include <span>
#include <vector>

#include "base/byte_reader.h"
#include "base/diag.h"
#include "base/parallel.h"
#include "codecs/prores_raw.h"
#include "codecs/prores_raw_entropy.h"
#include "codecs/prores_raw_idct.h"

namespace {

using prores_raw::Block;

constexpr size_t kMinFrameSize = 96;
constexpr size_t kHeaderLengthOffset = 8;
constexpr size_t kTileHeaderSize = 8;
constexpr int kBlockPixels = 16;  // one block spans 16 x 16 mosaic pixels, 8 x 8 of a component
constexpr int kBlocksPerTile = kProresRawTileWidth / kBlockPixels;
constexpr int kComponents = 4;
constexpr int kMaxThreads = 32;  // busy on one frame

// Shared by the workers decoding the tiles of one frame. Offsets are absolute in the frame and
// already checked to lie inside it; each tile writes only its own pixels.
struct ProresRawTileJob {
  const uint8_t* frame;
  size_t frame_size;
  const size_t* tile_offsets;
  const size_t* tile_sizes;
  uint16_t* destination;
  int width;
  int height;
  // Carried whole because the tiles at the end of a row can be narrower than the rest, so a
  // position can't be had from tiles_per_row alone.
  ProresRawTileGrid grid;
  const int32_t* dequant_matrix;  // 64 entries, raster order
  std::atomic<int32_t> error;     // 0 = no error; set once by any failing tile
};

// A block reaching past the frame's right or bottom edge: reconstructed whole beside the frame,
// then only its samples inside the frame stored.
void reconstruct_clipped(const Block& coefficients, const std::array<uint32_t, 64>& factors, int component, size_t x,
                         size_t y, const ProresRawTileJob& job) {
  constexpr size_t kSpan = kBlockPixels;  // one block row: 8 samples of the component, 8 others
  std::array<uint16_t, 8 * kSpan> spans{};
  // Bit 0 of the component picks the odd columns and bit 1 the odd rows, so component 2 sits on
  // even columns of odd rows.
  const size_t dx = size_t(component & 1), dy = size_t(component >> 1);
  prores_raw::block_kernels().reconstruct_into(coefficients, factors, spans.data(), kSpan, dx != 0);
  const size_t width = size_t(job.width), height = size_t(job.height);
  // At height 1080 the last tile row starts at 1072, so only r = 0 to 3 are stored for each
  // component. The column loop steps by two, leaving the other components' pixels alone.
  for (size_t r = 0; r < 8 && y + 2 * r + dy < height; ++r) {
    uint16_t* const row = job.destination + (y + 2 * r + dy) * width;
    for (size_t c = dx; c < kSpan && x + c < width; c += 2) row[x + c] = spans[r * kSpan + c];
  }
}

void decode_component(std::span<const uint8_t> segment, int component, const ProresRawTileSite& site,
                      const std::array<uint32_t, 64>& factors, const ProresRawTileJob& job) {
  std::array<Block, prores_raw::kMaxSegmentBlocks> blocks;
  // A narrow tile at the end of a row codes fewer blocks than a full one, so the reader is given
  // just that many to fill.
  const std::span<Block> coded(blocks.data(), size_t(site.blocks));
  prores_raw::SegmentReader reader(segment);
  prores_raw::read_component(reader, coded);
  const size_t width = size_t(job.width), y = size_t(site.y0);
  const bool whole_rows = y + kBlockPixels <= size_t(job.height);
  uint16_t* const rows = job.destination + (y + size_t(component >> 1)) * width;
  const bool odd_sites = (component & 1) != 0;
  for (size_t b = 0; b < coded.size(); ++b) {
    const size_t x = size_t(site.x0) + b * kBlockPixels;
    if (whole_rows && x + kBlockPixels <= width) {
      // The stride of two mosaic rows skips the rows of the other component pair. The pointer
      // stays on the block's even column, and the last argument selects the odd sites.
      prores_raw::block_kernels().reconstruct_into(coded[b], factors, rows + x, 2 * width, odd_sites);
    } else {
      reconstruct_clipped(coded[b], factors, component, x, y, job);
    }
  }
}

[[nodiscard]] bool decode_tile(const ProresRawTileJob& job, size_t tile) {
  const size_t size = job.tile_sizes[tile];
  base::ByteReader bytes(std::span(job.frame + job.tile_offsets[tile], size), base::ByteOrder::big);
  // Must come before the subtraction below, which would wrap around for a tile shorter than its
  // header. A tile of size 0 therefore fails the frame.
  if (size < kTileHeaderSize) return false;
  bytes.skip(1);
  const uint32_t scale = bytes.u8();
  const size_t size2 = bytes.u16(), size1 = bytes.u16(), size3 = bytes.u16();
  if (size1 + size2 + size3 > size - kTileHeaderSize) return false;
  // The fourth size isn't stored: component 0 gets whatever the other three leave, which the check
  // above keeps from going negative.
  const size_t size0 = size - kTileHeaderSize - size1 - size2 - size3;

  std::array<uint32_t, 64> factors;
  // A scale of 2 leaves the matrix entries as they are; odd products are rounded down.
  for (size_t j = 0; j < 64; ++j) factors[j] = (uint32_t(job.dequant_matrix[j]) * scale) >> 1;

  // Segments are stored in the order 2, 1, 3, 0.
  const size_t start2 = kTileHeaderSize, start1 = start2 + size2, start3 = start1 + size1, start0 = start3 + size3;
  // Listed by component, not by storage order. In a 1000-byte tile with size2 = 200, size1 = 300
  // and size3 = 100, the starts are 608, 208, 8 and 508 for components 0 to 3, and size0 is 392.
  const std::array<std::pair<size_t, size_t>, kComponents> segments = {
      {{start0, size0}, {start1, size1}, {start2, size2}, {start3, size3}}};
  const ProresRawTileSite site = prores_raw_tile_site(job.grid, tile);
  for (int k = 0; k < kComponents; ++k) {
    const auto [start, length] = segments[size_t(k)];
    // An empty segment is no error; the destination keeps what it held at that component's sites.
    if (length == 0) continue;
    const base::ByteReader segment = bytes.sub_reader(start, length);
    if (!segment.ok()) return false;
    decode_component(segment.all(), k, site, factors, job);
  }
  return true;
}

}  // namespace

// Tiles run left to right, then down. Full tiles come first in a row, followed by leftover tiles
// of 8, 4, 2 or 1 blocks. At width 4000 a row has 15 full tiles and 10 leftover blocks, so tile 16
// skips the 8-block tile and gets x0 = 3840 + 128 = 3968 and 2 blocks.
ProresRawTileSite prores_raw_tile_site(const ProresRawTileGrid& grid, size_t tile) {
  const size_t column = tile % size_t(grid.tiles_per_row);
  ProresRawTileSite site{};
  site.y0 = int(tile / size_t(grid.tiles_per_row)) * kProresRawTileHeight;
  if (column < size_t(grid.full_tiles_per_row)) {
    site.x0 = int(column) * kProresRawTileWidth;
    site.blocks = kBlocksPerTile;
    return site;
  }
  // The leftover tiles, one per set bit of the leftover count, the highest first.
  size_t skip = column - size_t(grid.full_tiles_per_row);
  int before = 0;  // leftover blocks in the tiles to the left
  for (int blocks = kBlocksPerTile / 2; blocks > 0; blocks /= 2) {
    if ((grid.leftover_blocks & blocks) == 0) continue;
    if (skip-- == 0) {
      site.blocks = blocks;
      break;
    }
    before += blocks;
  }
  site.x0 = grid.full_tiles_per_row * kProresRawTileWidth + before * kBlockPixels;
  return site;
}

ProresRawTileGrid prores_raw_tile_grid(int width, int height) {
  // Rounded up so a partly filled last block is coded too, and widened first so that adding 15
  // can't overflow an int.
  const int64_t block_columns = (int64_t(width) + kBlockPixels - 1) / kBlockPixels;
  ProresRawTileGrid grid{};
  grid.full_tiles_per_row = int(block_columns / kBlocksPerTile);
  grid.leftover_blocks = int(block_columns % kBlocksPerTile);
  // Each set bit of the leftover count is one tile: 10 = 8 + 2 adds two, making 17 at width 4000.
  grid.tiles_per_row = grid.full_tiles_per_row + std::popcount(unsigned(grid.leftover_blocks));
  grid.tile_rows = int((int64_t(height) + kProresRawTileHeight - 1) / kProresRawTileHeight);
  grid.tile_count = size_t(grid.tiles_per_row) * size_t(grid.tile_rows);
  return grid;
}

size_t prores_raw_min_frame_bytes(int width, int height) {
  const size_t tiles = prores_raw_tile_grid(width, height).tile_count;
  // Each tile needs at least a 2-byte table entry and its 8-byte header. A 4000 x 3000 frame has
  // 17 x 188 = 3196 tiles, so 31968 bytes.
  return std::max(kMinFrameSize, kHeaderLengthOffset + tiles * (2 + kTileHeaderSize));
}

int prores_raw_dec(const uint8_t* frame, size_t frame_size, uint16_t* destination, int width, int height) {
  if (frame == nullptr || frame_size < kMinFrameSize) return -1;
  if (destination == nullptr || width <= 0 || height <= 0) {
    base::diag("prores_raw_dec: invalid destination (%dx%d)\n", width, height);
    return -1;
  }
  base::ByteReader header(std::span(frame, frame_size), base::ByteOrder::big);
  header.seek(4);
  if (header.u32() != 0x70727266u) {  // 'prrf'
    base::diag("prores_raw_dec: not a prrf frame\n");
    return -1;
  }
  // The header length is counted from its own field at byte 8, where the reader stands after the
  // 'prrf' word.
  const size_t data_start = kHeaderLengthOffset + header.u16();
  const ProresRawTileGrid grid = prores_raw_tile_grid(width, height);
  // The tile count comes from the caller's dimensions, so it is held against the frame's real size
  // before any memory is sized by it.
  if (!header.contains(data_start, grid.tile_count, 2)) {
    base::diag("prores_raw_dec: frame too small for tile table (%zu tiles, data_start=%zu, frame_size=%zu)\n",
               grid.tile_count, data_start, frame_size);
    return -1;
  }

  std::vector<size_t> offsets, sizes;
  try {
    offsets.resize(grid.tile_count);
    sizes.resize(grid.tile_count);
  } catch (const std::bad_alloc&) {
    base::diag("prores_raw_dec: cannot allocate the tile table (%zu tiles)\n", grid.tile_count);
    return -1;
  }
  header.seek(data_start);
  size_t offset = data_start + 2 * grid.tile_count;
  for (size_t i = 0; i < grid.tile_count; ++i) {
    const size_t size = header.u16();
    // Compared with the bytes left instead of adding to offset, which never passes frame_size
    // because each accepted size fits in the rest.
    if (size > frame_size - offset) {
      base::diag("prores_raw_dec: tile %zu overflows frame (offset=%zu, size=%zu, frame=%zu)\n", i, offset, size,
                 frame_size);
      return -1;
    }
    offsets[i] = offset;
    sizes[i] = size;
    offset += size;
  }

  ProresRawTileJob job{frame,        frame_size,  offsets.data(),
                       sizes.data(), destination, width,
                       height,       grid,        prores_raw::dequant_matrix.data(),
                       {0}};
  base::parallel_for_capped(grid.tile_count, kMaxThreads, [&job](size_t tile) {
    // Relaxed order is enough, since this only saves work; the result is decided by the load after
    // the loop.
    if (job.error.load(std::memory_order_relaxed) != 0) return;  // the frame has failed already
    if (!decode_tile(job, tile)) job.error.exchange(1);
  });
  if (job.error.load() != 0) {
    base::diag("prores_raw_dec: parallel tile decode failed\n");
    return -1;
  }
  return 0;
}
