// ProRes RAW frames: one compressed QuickTime sample <-> one 16-bit RGGB mosaic. A frame is a
// grid of 256 x 16 tiles, each holding four component segments (one per 2 x 2 CFA site) of
// entropy-coded 8 x 8 blocks. Decoded samples carry 12 significant bits in the top of each word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int kProresRawTileWidth = 256;
constexpr int kProresRawTileHeight = 16;

// The tile grid of a width x height frame; tile i sits at x0 = (i % tiles_per_row) * 256,
// y0 = (i / tiles_per_row) * 16. Only meaningful for positive dimensions.
struct ProresRawTileGrid {
  int tiles_per_row;
  int tile_rows;
  size_t tile_count;
};
[[nodiscard]] ProresRawTileGrid prores_raw_tile_grid(int width, int height);

// Where tile `tile` of the grid sits, and how many whole 16 x 16 blocks its segments code
// (0 for a tile row shorter than a block).
struct ProresRawTileSite {
  int x0;
  int y0;
  int blocks;
};
[[nodiscard]] ProresRawTileSite prores_raw_tile_site(int width, int height, int tiles_per_row, size_t tile);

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
  int tiles_per_row;
  const int32_t* dequant_matrix;  // 64 entries, raster order
  std::atomic<int32_t> error;     // 0 = no error; set once by any failing tile
  size_t tile_count;
};

// Decodes one frame into destination (width x height samples). Width and height come from the
// container, never from the frame. Returns 0, or -1 for a malformed frame or tile table (with
// one "prores_raw_dec: " line, except for frames too short to hold a header). On failure the
// destination may be partly written. Pixels of no whole 16 x 16 block are left untouched.
[[nodiscard]] int prores_raw_dec(const uint8_t* frame, size_t frame_size, uint16_t* destination, int width,
                                 int height);

// Encodes a width x height RGGB mosaic (only the top 12 bits of each sample are coded) into one
// frame at output, quantiser step 7, tiles coded in parallel with a result independent of the
// thread count. Returns the frame size, or -1 with one "prores_raw_enc: " line when the
// geometry is unusable (either side 0 or above 65535) or the frame does not fit in capacity;
// nothing is written to output then.
[[nodiscard]] int64_t prores_raw_enc(const uint16_t* mosaic, int width, int height, uint8_t* output,
                                     size_t capacity);

// Threads one frame encode keeps busy: PRORES_THREADS when it holds a positive integer, else
// the processor count (4 when unknown), at most 32. The process-wide pool may allow fewer.
[[nodiscard]] int prores_raw_encode_threads();

// Replaces the process-wide 86-byte header template every encoded frame carries (bytes 10..95,
// width and height written over it) with that of the first frame of a ProRes RAW movie, so
// output frames carry the source camera's header. 0, or -1 with the template unchanged. Not
// while a frame is being encoded.
[[nodiscard]] int set_frame_header_from_mov(const char* path);
