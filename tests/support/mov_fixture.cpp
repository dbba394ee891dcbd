/*
 * Assembles small QuickTime movies in memory. Helpers append big-endian fields to a byte vector,
 * and atom() adds the size and type once a body is complete, so the tree is built from the leaves
 * outward. make_mov writes 'ftyp', 'mdat' and 'moov' in that order; with the media ahead of the
 * tables, mov_frame_offsets can work out the positions from the header and frame sizes alone.
 * make_wb_meta builds a metadata atom separately, for the caller to place in moov_extra.
 */
#include "tests/support/mov_fixture.h"

#include <cstring>

namespace testsupport {

// Keeps the low 16 bits and drops the rest: 0x12345 is written as 23 45.
void put_u16(Bytes& out, uint32_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}
void put_u32(Bytes& out, uint32_t value) {
  put_u16(out, value >> 16);
  put_u16(out, value & 0xffff);
}
void put_u64(Bytes& out, uint64_t value) {
  put_u32(out, uint32_t(value >> 32));
  put_u32(out, uint32_t(value));
}

static void put_type(Bytes& out, const char* type) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(type[i]));
}

// The stored size includes the header, so a 20-byte body gives 28, or 36 in the large form. A
// 32-bit size of 1 tells the reader that the real size follows the type.
Bytes atom(const char* type, const Bytes& body, bool large_size) {
  Bytes out;
  if (large_size) {
    put_u32(out, 1);
    put_type(out, type);
    put_u64(out, body.size() + 16);
  } else {
    put_u32(out, uint32_t(body.size() + 8));
    put_type(out, type);
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

namespace {

// Ticks per second and ticks per frame: 24000 / 1001 is about 23.976 frames per second.
constexpr uint32_t kTimescale = 24000, kFrameDuration = 1001;
// The 8-byte atom header plus the three 4-byte fields make_mov puts in 'ftyp'. Frame offsets start
// from this, so it has to change together with that body.
constexpr size_t kFtypSize = 20;
constexpr size_t kTimecodeSampleSize = 4;

// The identity matrix: the first two columns are 16.16 fixed point, where 1.0 is 0x10000, and the
// last is 2.30, where 1.0 is 0x40000000.
void put_matrix(Bytes& out) {
  for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) put_u32(out, v);
}

Bytes zeros(size_t n) { return Bytes(n, 0); }

Bytes mvhd(uint32_t duration) {
  Bytes b = zeros(12);
  put_u32(b, kTimescale);
  put_u32(b, duration);
  put_u32(b, 0x10000);
  put_u16(b, 0x100);
  b.resize(b.size() + 10);
  put_matrix(b);
  b.resize(b.size() + 24);
  // The next free track ID, above the IDs 1 and 2 that make_mov hands out.
  put_u32(b, 3);
  return atom("mvhd", b);
}

Bytes tkhd(uint32_t track_id, uint32_t duration, int width, int height) {
  Bytes b;
  put_u32(b, 0xf);  // enabled, in movie, in preview
  b.resize(b.size() + 8);
  put_u32(b, track_id);
  put_u32(b, 0);
  put_u32(b, duration);
  b.resize(b.size() + 16);
  put_matrix(b);
  // Track dimensions are 16.16 fixed point: a width of 64 is stored as 0x00400000.
  put_u32(b, uint32_t(width) << 16);
  put_u32(b, uint32_t(height) << 16);
  return atom("tkhd", b);
}

Bytes mdhd(uint32_t duration) {
  Bytes b = zeros(12);
  put_u32(b, kTimescale);
  put_u32(b, duration);
  put_u32(b, 0);
  return atom("mdhd", b);
}

Bytes hdlr(const char* component, const char* subtype) {
  Bytes b = zeros(4);
  put_type(b, component);
  put_type(b, subtype);
  b.resize(b.size() + 13);  // manufacturer, flags, mask, empty name
  return atom("hdlr", b);
}

Bytes dinf() {
  // One data reference is listed, the one that index 1 in the sample entries points to.
  Bytes dref = zeros(4);
  put_u32(dref, 1);
  Bytes alis;
  put_u32(alis, 1);  // self-contained
  dref = cat({dref, atom("alis", alis)});
  return atom("dinf", atom("dref", dref));
}

Bytes aprh_entry(int width, int height) {
  Bytes b = zeros(6);
  put_u16(b, 1);  // data reference
  b.resize(b.size() + 4);
  put_type(b, "appl");
  put_u32(b, 0);
  put_u32(b, 0x400);
  put_u16(b, uint32_t(width));
  put_u16(b, uint32_t(height));
  put_u32(b, 72u << 16);
  put_u32(b, 72u << 16);
  put_u32(b, 0);
  put_u16(b, 1);
  // The compressor name is a Pascal string in a fixed 32-byte field: a length byte, here 16, then
  // the text and zero padding. A label may have at most 31 characters.
  Bytes name(32, 0);
  const char* label = "Apple ProRes RAW";
  name[0] = uint8_t(std::strlen(label));
  std::memcpy(name.data() + 1, label, std::strlen(label));
  b.insert(b.end(), name.begin(), name.end());
  put_u16(b, 24);
  // As a signed value this is -1, meaning no colour table follows.
  put_u16(b, 0xffff);
  return atom("aprh", b);
}

Bytes tmcd_entry() {
  Bytes b = zeros(6);
  put_u16(b, 1);
  put_u32(b, 0);
  put_u32(b, 0);  // flags
  put_u32(b, kTimescale);
  put_u32(b, kFrameDuration);
  // The whole number of timecode frames per second, rounded up from 24000 / 1001.
  b.push_back(24);
  b.push_back(0);
  return atom("tmcd", b);
}

Bytes stsd(const Bytes& entry) {
  Bytes b = zeros(4);
  put_u32(b, 1);
  return atom("stsd", cat({b, entry}));
}

// Starts the body with a zero version and flags word; words then have to include any entry count
// the atom needs.
Bytes full_atom(const char* type, const std::vector<uint32_t>& words) {
  Bytes b = zeros(4);
  for (uint32_t w : words) put_u32(b, w);
  return atom(type, b);
}

Bytes chunk_offsets(const std::vector<uint64_t>& offsets, bool wide) {
  Bytes b = zeros(4);
  put_u32(b, uint32_t(offsets.size()));
  // The 32-bit form keeps the low half of the offset, so it suits files below 4 GiB.
  for (uint64_t o : offsets) wide ? put_u64(b, o) : put_u32(b, uint32_t(o));
  return atom(wide ? "co64" : "stco", b);
}

Bytes stbl(const Bytes& entry, const std::vector<uint32_t>& sizes, bool common_size, uint32_t per_chunk,
           const std::vector<uint64_t>& chunks, bool wide) {
  // A nonzero first word is the size of every sample and no list follows; zero announces one.
  // Sizes 100, 120, 90 give 0, 3, 100, 120, 90, or 100, 3 with common_size, which needs at least
  // one size.
  std::vector<uint32_t> stsz = {common_size ? sizes[0] : 0u, uint32_t(sizes.size())};
  if (!common_size) stsz.insert(stsz.end(), sizes.begin(), sizes.end());
  return atom("stbl",
              cat({stsd(entry), full_atom("stts", {1, uint32_t(sizes.size()), kFrameDuration}),
                   full_atom("stsc", {1, 1, per_chunk, 1}), full_atom("stsz", stsz), chunk_offsets(chunks, wide)}));
}

// One duration serves both the track and the media header because the movie and its media share
// kTimescale.
Bytes trak(uint32_t id, const char* subtype, const Bytes& media_header, const Bytes& sample_table, int width,
           int height, uint32_t duration) {
  const Bytes minf = atom("minf", cat({media_header, hdlr("dhlr", "alis"), dinf(), sample_table}));
  const Bytes mdia = atom("mdia", cat({mdhd(duration), hdlr("mhlr", subtype), minf}));
  return atom("trak", cat({tkhd(id, duration, width, height), mdia}));
}

// Has to match the header atom() writes for the same flag, or the frame offsets would be 8 bytes
// off.
size_t mdat_header(const MovFixture& f) { return f.large_mdat ? 16 : 8; }

}  // namespace

uint8_t frame_byte(size_t frame) { return uint8_t((frame * 37 + 11) & 0xff); }

std::vector<uint64_t> mov_frame_offsets(const MovFixture& f) {
  std::vector<uint64_t> offsets;
  // With the defaults the first frame is at 20 + 8 = 28 and the next ones at 128 and 248; a
  // leading timecode sample moves each by 4.
  uint64_t at = kFtypSize + mdat_header(f) + (f.timecode_first ? kTimecodeSampleSize : 0);
  for (size_t i = 0; i < f.frame_sizes.size(); ++i) {
    offsets.push_back(at);
    at += f.common_size ? f.frame_sizes[0] : f.frame_sizes[i];
  }
  return offsets;
}

Bytes make_mov(const MovFixture& f) {
  Bytes ftyp;
  put_type(ftyp, "qt  ");
  put_u32(ftyp, 0x200);
  put_type(ftyp, "qt  ");
  Bytes media = zeros(f.timecode_first ? kTimecodeSampleSize : 0);
  for (size_t i = 0; i < f.frame_sizes.size(); ++i) {
    // The parentheses matter: this is a run of equal bytes, while braces would make a two-byte
    // vector.
    const Bytes frame(f.common_size ? f.frame_sizes[0] : f.frame_sizes[i], frame_byte(i));
    media.insert(media.end(), frame.begin(), frame.end());
  }
  const auto offsets = mov_frame_offsets(f);
  std::vector<uint64_t> chunks;
  // Records the first frame of each chunk: three frames at two per chunk give the offsets of
  // frames 0 and 2. frames_per_chunk must be at least 1 or the loop would not advance.
  for (size_t i = 0; i < offsets.size(); i += f.frames_per_chunk) chunks.push_back(offsets[i]);
  const uint32_t duration = uint32_t(f.frame_sizes.size()) * kFrameDuration;

  Bytes vmhd = zeros(4);
  vmhd[3] = 1;
  vmhd.resize(12);
  const Bytes video =
      trak(f.timecode_first ? 2 : 1, "vide", atom("vmhd", vmhd),
           stbl(aprh_entry(f.width, f.height), f.frame_sizes, f.common_size, f.frames_per_chunk, chunks, f.co64),
           f.width, f.height, duration);
  Bytes tracks = video;
  if (f.timecode_first) {
    // The timecode sample is the first thing in the media data, directly after the 'mdat' header.
    const uint64_t tc_offset = kFtypSize + mdat_header(f);
    const Bytes gmhd = atom("gmhd", atom("gmin", zeros(16)));
    const Bytes tc =
        trak(1, "tmcd", gmhd, stbl(tmcd_entry(), {uint32_t(kTimecodeSampleSize)}, false, 1, {tc_offset}, false), 0, 0,
             duration);
    tracks = cat({tc, video});
  }
  // With 'moov' last, moov_extra can be of any length without moving the frames.
  return cat({atom("ftyp", ftyp), atom("mdat", media, f.large_mdat),
              atom("moov", cat({mvhd(duration), tracks, f.moov_extra}), f.large_moov)});
}

Bytes make_wb_meta(const WbMeta& m) {
  static const char* const kOtherKeys[] = {"com.apple.quicktime.make", "com.apple.quicktime.model",
                                           "com.apple.quicktime.software"};
  const std::string wb_key = "com.apple.proresraw.whitebalance.bycct.whitebalancefactors";
  Bytes keys = zeros(4);
  put_u32(keys, 3);
  // k is the 1-based key number and other walks through the remaining names. Position 2 gives
  // make, white balance, model; position 4 matches no k, so the three other names fill the list.
  for (int k = 1, other = 0; k <= 3; ++k) {
    const std::string name = k == m.key_position ? wb_key : kOtherKeys[other++];
    put_u32(keys, uint32_t(name.size() + 8));
    put_type(keys, "mdta");
    keys.insert(keys.end(), name.begin(), name.end());
  }
  Bytes payload;
  // A nonzero declared_count is written as it is, which lets a test announce more or fewer entries
  // than the table holds.
  put_u16(payload, m.declared_count ? m.declared_count : uint32_t(m.table.size()));
  put_u16(payload, 0);
  for (const auto& e : m.table) {
    uint32_t r = 0, b = 0;
    // Copies the float's bits into an integer so that put_u32 can write them big-endian: 0.5f is
    // stored as 3F 00 00 00.
    std::memcpy(&r, &e.r_over_g, 4);
    std::memcpy(&b, &e.b_over_g, 4);
    put_u32(payload, e.kelvin);
    put_u32(payload, r);
    put_u32(payload, b);
  }
  Bytes data;
  put_u32(data, 0);  // data type
  put_u32(data, 0);  // locale
  data.insert(data.end(), payload.begin(), payload.end());
  // An item for another key first, so the index, not the position, picks the item.
  const int other_index = m.key_position == 1 ? 2 : 1;
  Bytes items;
  // 8 bytes of item header, 16 of 'data' header with type and locale, and 4 of text make 28.
  put_u32(items, 8 + 16 + 4);
  put_u32(items, uint32_t(other_index));
  put_u32(items, 16 + 4);
  put_type(items, "data");
  put_u32(items, 1);
  put_u32(items, 0);
  put_type(items, "Cam ");
  const Bytes data_atom = atom("data", data);
  put_u32(items, uint32_t(8 + data_atom.size()));
  // The key's number stands where an atom has its type. With position 4 it points past the three
  // keys, so no key matches the item.
  put_u32(items, uint32_t(m.key_position));
  items.insert(items.end(), data_atom.begin(), data_atom.end());

  const Bytes children = cat({hdlr("mhlr", "mdta"), atom("keys", keys), atom("ilst", items)});
  const Bytes meta = atom("meta", m.version_flags ? cat({zeros(4), children}) : children);
  return m.in_udta ? atom("udta", meta) : meta;
}

}  // namespace testsupport
