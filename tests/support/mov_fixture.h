// Small QuickTime movies built byte by byte for the reader tests: one video track with 'aprh'
// sample entries, its sample tables in either offset width, an optional timecode track before
// it, 64-bit 'mdat' sizes, and the ProRes RAW white-balance metadata.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

void put_u16(Bytes& out, uint32_t value);
void put_u32(Bytes& out, uint32_t value);
void put_u64(Bytes& out, uint64_t value);
// An atom with a 32-bit size, or with size 1 and a 64-bit size after the type.
Bytes atom(const char* type, const Bytes& body, bool large_size = false);
// Concatenation, for building atom bodies from children.
Bytes cat(std::initializer_list<Bytes> parts);

struct MovFixture {
  int width = 64;
  int height = 32;
  std::vector<uint32_t> frame_sizes = {100, 120, 90};
  bool common_size = false;       // 'stsz' with frame_sizes[0] for every frame
  bool co64 = false;              // 64-bit chunk offsets
  bool large_mdat = false;        // 'mdat' with a 64-bit size
  bool large_moov = false;        // 'moov' with a 64-bit size
  bool timecode_first = false;    // a 'tmcd' track before the video track
  uint32_t frames_per_chunk = 1;  // > 1: fewer chunks than frames
  Bytes moov_extra;               // appended inside 'moov' (metadata)
};

// Frame i's bytes are all (i * 37 + 11) & 0xff.
uint8_t frame_byte(size_t frame);
Bytes make_mov(const MovFixture& fixture);
// Where make_mov put each frame, in file order.
std::vector<uint64_t> mov_frame_offsets(const MovFixture& fixture);

struct WbEntry {
  uint32_t kelvin;
  float r_over_g, b_over_g;
};
struct WbMeta {
  std::vector<WbEntry> table;
  bool in_udta = false;         // 'moov'/'udta'/'meta' instead of 'moov'/'meta'
  bool version_flags = false;   // an ISO-style version/flags word before the children
  int key_position = 2;         // the key's 1-based number among three keys; 4: absent
  uint16_t declared_count = 0;  // 0: the table's size
};
// The metadata atom for moov_extra.
Bytes make_wb_meta(const WbMeta& meta);

}  // namespace testsupport
