// ProRes RAW frames: one compressed QuickTime sample <-> one 16-bit RGGB mosaic. A frame is a
// grid of 256 x 16 tiles, each holding four component segments (one per 2 x 2 CFA site) of
// entropy-coded 8 x 8 blocks. Decoded samples carry 12 significant bits in the top of each word.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kProresRawTileWidth = 256;
constexpr int kProresRawTileHeight = 16;

// The tile grid of a width x height frame. Blocks are 16 x 16 pixels. Each 16-row tile row holds
// ceil(width / 16) block columns: tiles of 16 blocks (256 pixels), then the blocks left over
// (0..15) in one tile per binary digit of their count, the larger first (11 = 8 + 2 + 1), so
// every tile holds a power of two of blocks. The last block column may reach past the frame's
// right edge and the last tile row past its bottom; such blocks are coded whole all the same.
// Only meaningful for positive dimensions.
struct ProresRawTileGrid {
  int tiles_per_row;
  int tile_rows;
  size_t tile_count;
  int full_tiles_per_row;  // of 16 blocks each
  int leftover_blocks;     // after them, 0..15
};
[[nodiscard]] ProresRawTileGrid prores_raw_tile_grid(int width, int height);
// The fewest bytes a width x height frame can take: its header, and per tile a size entry and
// a tile header. A frame shorter than that cannot be decoded at that size.
[[nodiscard]] size_t prores_raw_min_frame_bytes(int width, int height);

// Where tile `tile` of the grid sits (x0, y0 of its first block) and how many blocks its
// segments code (1, 2, 4, 8 or 16), left to right from x0.
struct ProresRawTileSite {
  int x0;
  int y0;
  int blocks;
};
[[nodiscard]] ProresRawTileSite prores_raw_tile_site(const ProresRawTileGrid& grid, size_t tile);

// Decodes one frame into destination (width x height samples). Width and height come from the
// container, never from the frame. Returns 0, or -1 for a malformed frame or tile table (with
// one "prores_raw_dec: " line, except for frames too short to hold a header). On failure the
// destination may be partly written. Blocks reaching past the frame's edges are decoded whole
// and only their samples inside the frame stored; nothing outside the frame is written.
[[nodiscard]] int prores_raw_dec(const uint8_t* frame, size_t frame_size, uint16_t* destination, int width, int height);

// Encodes a width x height RGGB mosaic (only the top 12 bits of each sample are coded) into one
// frame at output, quantiser step 7, tiles coded in parallel with a result independent of the
// thread count. Blocks reaching past the frame's right or bottom edge are coded whole, their
// missing columns and rows repeating the frame's last ones of the same CFA colour, so every
// sample of the frame is carried. Returns the frame size, or -1 with one "prores_raw_enc: "
// line when the geometry is unusable (either side 0 or above 65535) or the frame does not fit
// in capacity; nothing is written to output then.
[[nodiscard]] int64_t prores_raw_enc(const uint16_t* mosaic, int width, int height, uint8_t* output, size_t capacity);

// Threads one frame encode keeps busy: PRORES_THREADS when it holds a positive integer, else
// the processor count (4 when unknown), at most 32. The process-wide pool may allow fewer.
[[nodiscard]] int prores_raw_encode_threads();

// Bytes of a frame's header: frame size, 'prrf', header length, then the 86-byte template
// (camera and colour fields) with width and height inside it.
constexpr size_t kProresRawFrameHeaderBytes = 96;

// Replaces the process-wide 86-byte header template every encoded frame carries (bytes 10..95,
// width and height written over it) with that of the frame at `frame` (its first
// kProresRawFrameHeaderBytes suffice), so output frames carry the source camera's header. 0, or
// -1 with the template unchanged when size is shorter or the bytes are no 'prrf' frame. Prints
// nothing. Not while a frame is being encoded.
[[nodiscard]] int prores_raw_set_frame_header(const uint8_t* frame, size_t size);
