// The DNG writer: template loading through a bounded reader, and the per-frame layout.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>

#include "base/byte_reader.h"
#include "base/files.h"
#include "base/parallel.h"
#include "codecs/ljpeg.h"
#include "formats/dng/cfa_phase.h"
#include "formats/dng/dng_template.h"
#include "formats/tiff/tiff_ifd.h"
#include "formats/tiff/tiff_tags.h"
#include "formats/tiff_writer.h"

namespace {

using enum tiff::TiffTag;

constexpr uint16_t kTypeByte = uint16_t(tiff::TiffType::byte), kTypeShort = uint16_t(tiff::TiffType::short_),
                   kTypeLong = uint16_t(tiff::TiffType::long_), kTypeRational = uint16_t(tiff::TiffType::rational),
                   kTypeUndefined = uint16_t(tiff::TiffType::undefined), kTypeIfd = uint16_t(tiff::TiffType::ifd);
// BigTIFF's 64-bit IFD pointer, which a classic TIFF should not hold: never followed, never carried.
constexpr uint16_t kTypeIfd8 = 18;

// IFD0 (0) -> Exif IFD (1) -> Interoperability IFD (2): pointers are followed below this depth.
constexpr int kMaxLinkDepth = 2;
// Strips or tiles of a preview that are copied; converters write one or a few dozen.
constexpr uint32_t kMaxCopiedSegments = 4096;

base::ByteOrder order_of(bool big_endian) { return big_endian ? base::ByteOrder::big : base::ByteOrder::little; }

using tiff::put16;
using tiff::put32;

uint64_t value_length(const DngEntry& e) { return uint64_t(dng_type_size(e.type)) * e.count; }

// The entry's value bytes, wherever they are kept.
std::span<const uint8_t> value_bytes(const DngEntry& e) {
  return e.data.empty() ? std::span<const uint8_t>(e.value, 4) : std::span<const uint8_t>(e.data);
}
std::span<uint8_t> value_bytes(DngEntry& e) {
  return e.data.empty() ? std::span<uint8_t>(e.value, 4) : std::span<uint8_t>(e.data);
}

const DngEntry* find_entry(const std::vector<DngEntry>& entries, uint16_t tag) {
  const auto it = std::find_if(entries.begin(), entries.end(), [tag](const DngEntry& e) { return e.tag == tag; });
  return it == entries.end() ? nullptr : &*it;
}

// Reads IFDs out of the template's bytes; `budget` caps the out-of-line bytes kept in all.
struct TemplateLoader {
  base::ByteReader file;
  uint64_t budget = 0;

  bool load_ifd(uint64_t offset, std::vector<DngEntry>& entries) {
    const std::vector<tiff::IfdEntry> table = tiff::read_ifd(file, offset);
    if (table.empty()) return false;
    entries.clear();
    entries.reserve(table.size());
    for (const tiff::IfdEntry& entry : table) {
      DngEntry e;
      e.tag = entry.tag;
      e.type = entry.type;
      e.count = entry.count;
      std::copy(entry.field.begin(), entry.field.end(), e.value);
      const uint64_t length = value_length(e);
      if (length > 4 && !load_value(e, length, entry.value_offset)) return false;
      entries.push_back(std::move(e));
    }
    return true;
  }

  // Out-of-line bytes at `at`; the part past the file stays zero.
  bool load_value(DngEntry& e, uint64_t length, uint64_t at) {
    if (length > budget) return false;
    budget -= length;
    e.data.assign(size_t(length), 0);
    if (at >= file.size()) return true;
    const size_t available = size_t(std::min<uint64_t>(length, file.size() - at));
    const auto bytes = file.sub_reader(size_t(at), available).all();
    std::copy(bytes.begin(), bytes.end(), e.data.begin());
    return true;
  }
};

// The SubIFD offsets IFD0 lists (LONG or IFD type), at most the reader's limit.
std::vector<uint64_t> sub_ifd_offsets(const DngEntry& e, base::ByteOrder order) {
  std::vector<uint64_t> offsets;
  if (e.type != kTypeLong && e.type != kTypeIfd) return offsets;
  base::ByteReader r(value_bytes(e), order);
  const uint32_t count = std::min<uint32_t>(e.count, dng_internal::kMaxSubIfds);
  for (uint32_t i = 0; i < count && r.ok(); ++i) offsets.push_back(r.u32());
  if (!r.ok()) offsets.clear();
  return offsets;
}

bool holds_image(const std::vector<DngEntry>& entries) {
  return find_entry(entries, strip_offsets) || find_entry(entries, tile_offsets);
}

bool full_resolution(const std::vector<DngEntry>& entries, base::ByteOrder order) {
  const DngEntry* e = find_entry(entries, new_subfile_type);
  if (!e) return true;
  base::ByteReader r(value_bytes(*e), order);
  return (e->type == kTypeShort ? r.u16() : r.u32()) == 0;
}

// Loads the SubIFD to carry: the full-resolution raw one, else the first that loads.
void load_sub_ifd(TemplateLoader& loader, DngTemplate& t) {
  const DngEntry* link = find_entry(t.ifd0, sub_ifds);
  if (!link) return;
  const base::ByteOrder order = loader.file.order();
  std::vector<DngEntry> candidate;
  for (const uint64_t offset : sub_ifd_offsets(*link, order)) {
    if (!loader.load_ifd(offset, candidate)) continue;
    const bool raw = holds_image(candidate) && full_resolution(candidate, order);
    if (raw || !t.has_sub_ifd) {
      t.sub_ifd = std::move(candidate);
      t.has_sub_ifd = true;
    }
    if (raw) break;
  }
  t.raw_in_sub_ifd = t.has_sub_ifd && holds_image(t.sub_ifd);
}

uint32_t element_at(const DngEntry& e, size_t i, base::ByteOrder order) {
  base::ByteReader r(value_bytes(e), order);
  r.seek(i * dng_type_size(e.type));
  return e.type == kTypeShort ? r.u16() : r.u32();
}

bool is_ifd_pointer(uint16_t tag) { return tag == exif_ifd || tag == gps_ifd || tag == interoperability_ifd; }

// Offset tags, with their byte counts, of an image whose bytes can be copied.
struct SegmentTags {
  uint16_t offsets, counts;
};
constexpr SegmentTags kSegmentTags[] = {{strip_offsets, strip_byte_counts},
                                        {tile_offsets, tile_byte_counts},
                                        {jpeg_interchange_format, jpeg_interchange_format_length}};

// Tags holding offsets into the template that are not relocated.
bool unrelocatable(const DngEntry& e) {
  switch (e.tag) {
    case free_offsets:
    case free_byte_counts:
    case global_parameters_ifd:
    case extra_camera_profiles:
      return true;
    case dng_private_data:  // a byte blob is self-contained; a LONG is a pointer (as Sony writes it)
      return e.type != kTypeByte && e.type != kTypeUndefined;
    default:
      return e.type == kTypeIfd || e.type == kTypeIfd8;
  }
}

// Keeps the bytes of the image that `tags` describe in its offsets entry, which becomes LONG;
// false when the pair is incomplete or a segment is not wholly inside the template.
bool load_segments(TemplateLoader& loader, std::vector<DngEntry>& entries, const SegmentTags& tags) {
  const auto offsets =
      std::find_if(entries.begin(), entries.end(), [&](const DngEntry& e) { return e.tag == tags.offsets; });
  const DngEntry* counts = find_entry(entries, tags.counts);
  if (offsets == entries.end() || !counts || offsets->count != counts->count || offsets->count == 0 ||
      offsets->count > kMaxCopiedSegments) {
    return false;
  }
  const base::ByteOrder order = loader.file.order();
  std::vector<std::vector<uint8_t>> segments;
  for (size_t i = 0; i < offsets->count; ++i) {
    const uint64_t at = element_at(*offsets, i, order), length = element_at(*counts, i, order);
    if (at > loader.file.size() || length > loader.file.size() - at || length > loader.budget) return false;
    loader.budget -= length;
    const auto bytes = loader.file.sub_reader(size_t(at), size_t(length)).all();
    segments.emplace_back(bytes.begin(), bytes.end());
  }
  offsets->type = kTypeLong;
  offsets->data.assign(offsets->count > 1 ? size_t(offsets->count) * 4 : 0, 0);
  offsets->segments = std::move(segments);
  return true;
}

void resolve_offsets(TemplateLoader& loader, DngTemplate& t, std::vector<DngEntry>& entries, bool raw, int depth);

// Loads the IFD a pointer entry names into t.linked; false when it cannot be carried.
bool adopt_linked(TemplateLoader& loader, DngTemplate& t, DngEntry& e, int depth) {
  if (depth >= kMaxLinkDepth || e.count != 1 || (e.type != kTypeLong && e.type != kTypeIfd)) return false;
  std::vector<DngEntry> child;
  if (!loader.load_ifd(element_at(e, 0, loader.file.order()), child)) return false;
  resolve_offsets(loader, t, child, false, depth + 1);
  t.linked.push_back(std::move(child));
  e.type = kTypeLong;
  e.child = int(t.linked.size()) - 1;
  return true;
}

// Drops or resolves the entries of a carried IFD whose values are template offsets. The raw
// IFD's own image tags are rewritten on every write; other images keep their bytes.
void resolve_offsets(TemplateLoader& loader, DngTemplate& t, std::vector<DngEntry>& entries, bool raw, int depth) {
  std::vector<DngEntry> kept;
  for (DngEntry& e : entries) {
    if (e.tag == sub_ifds) {
      if (depth == 0) kept.push_back(std::move(e));  // IFD0's link is rewritten; deeper ones are not carried
    } else if (is_ifd_pointer(e.tag)) {
      if (adopt_linked(loader, t, e, depth)) kept.push_back(std::move(e));
    } else if (!unrelocatable(e)) {
      kept.push_back(std::move(e));
    }
  }
  for (const SegmentTags& tags : kSegmentTags) {
    if (!find_entry(kept, tags.offsets) && !find_entry(kept, tags.counts)) continue;
    const bool rewritten = raw && tags.offsets != jpeg_interchange_format;
    if (rewritten || (!raw && load_segments(loader, kept, tags))) continue;
    std::erase_if(kept, [&](const DngEntry& e) { return e.tag == tags.offsets || e.tag == tags.counts; });
  }
  entries = std::move(kept);
}

// ---- writing ----

bool replaced_in_raw_ifd(uint16_t tag) {
  switch (tag) {
    case bits_per_sample:
    case compression:
    case strip_offsets:
    case rows_per_strip:
    case strip_byte_counts:
    case tile_width:
    case tile_length:
    case tile_offsets:
    case tile_byte_counts:
      return true;
    default:
      return false;
  }
}

DngEntry inline_entry(uint16_t tag, uint16_t type, uint32_t number, bool big_endian) {
  DngEntry e;
  e.tag = tag;
  e.type = type;
  e.count = 1;
  if (type == kTypeShort) {
    put16(e.value, uint16_t(number), big_endian);
  } else {
    put32(e.value, number, big_endian);
  }
  return e;
}

uint32_t saturating_scale(uint32_t v, uint32_t factor, uint32_t limit) {
  return v > limit / factor ? limit : v * factor;
}

// BlackLevel or WhiteLevel from `bits` to 16-bit scale: SHORT and LONG values, RATIONAL
// numerators, each saturating at `limit` (0 = the field's own maximum).
void scale_level(DngEntry& e, int bits, uint32_t limit, bool big_endian) {
  if (bits < 1 || bits >= 16) return;
  const uint32_t factor = uint32_t(1) << (16 - bits);
  const auto bytes = value_bytes(e);
  const base::ByteOrder order = order_of(big_endian);
  const size_t stride = dng_type_size(e.type);
  for (size_t i = 0; i < e.count && (i + 1) * stride <= bytes.size(); ++i) {
    uint8_t* at = bytes.data() + i * stride;
    base::ByteReader r(std::span<const uint8_t>(at, stride), order);
    if (e.type == kTypeShort) {
      put16(at, uint16_t(saturating_scale(r.u16(), factor, limit ? limit : 0xFFFF)), big_endian);
    } else if (e.type == kTypeLong || e.type == kTypeRational) {
      put32(at, saturating_scale(r.u32(), factor, limit ? limit : std::numeric_limits<uint32_t>::max()), big_endian);
    }
  }
}

void sort_by_tag(std::vector<DngEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const DngEntry& a, const DngEntry& b) { return a.tag < b.tag; });
}

// The raw image as stored: one uncompressed strip, or lossless JPEG tiles.
struct RawImage {
  int width = 0, height = 0;
  int compression = dng_uncompressed;
  int tile_width = 0, tile_length = 0;
  std::vector<std::vector<uint8_t>> tiles;  // lossless JPEG, row by row of tiles
};

// Tiles are at most this wide and long, large enough that headers and tables stay small.
constexpr int kMaxTileSize = 256;

// The tile side for a frame side: as few tiles as kMaxTileSize allows, each a multiple of 16 as
// TIFF asks, so the last tile overhangs the frame by less than 16 samples per tile.
int tile_side(int frame_side) {
  const int tiles = (frame_side + kMaxTileSize - 1) / kMaxTileSize;
  return ((frame_side + tiles - 1) / tiles + 15) / 16 * 16;
}

DngEntry long_array_entry(uint16_t tag, const std::vector<uint32_t>& values, bool big_endian) {
  DngEntry e = inline_entry(tag, kTypeLong, values.empty() ? 0 : values[0], big_endian);
  e.count = uint32_t(values.size());
  if (values.size() > 1) {
    e.data.assign(values.size() * 4, 0);
    for (size_t i = 0; i < values.size(); ++i) put32(e.data.data() + 4 * i, values[i], big_endian);
  }
  return e;
}

// The raw IFD as written. StripOffsets is patched once the layout is known; TileOffsets
// carries the tiles as segments, placed by the layout.
std::vector<DngEntry> raw_ifd_entries(const std::vector<DngEntry>& source, RawImage& image, int bits, bool big_endian) {
  std::vector<DngEntry> out;
  for (const DngEntry& e : source) {
    if (replaced_in_raw_ifd(e.tag)) continue;
    out.push_back(e);
    if (e.tag == black_level) scale_level(out.back(), bits, 0, big_endian);
    // The white point moves with the samples; one left at 65535 would darken every render.
    if (e.tag == white_level) scale_level(out.back(), bits, 0xFFFF, big_endian);
  }
  if (!find_entry(source, white_level)) {
    const uint32_t source_white = bits >= 1 && bits < 16 ? (uint32_t(1) << bits) - 1 : 0xFFFF;
    DngEntry white = inline_entry(white_level, kTypeLong, source_white, big_endian);
    scale_level(white, bits, 0xFFFF, big_endian);
    out.push_back(white);
  }
  out.push_back(inline_entry(bits_per_sample, kTypeShort, 16, big_endian));
  if (image.compression == dng_lossless_jpeg) {
    out.push_back(inline_entry(compression, kTypeShort, 7, big_endian));
    out.push_back(inline_entry(tile_width, kTypeLong, uint32_t(image.tile_width), big_endian));
    out.push_back(inline_entry(tile_length, kTypeLong, uint32_t(image.tile_length), big_endian));
    std::vector<uint32_t> counts;
    for (const auto& tile : image.tiles) counts.push_back(uint32_t(tile.size()));
    out.push_back(long_array_entry(tile_byte_counts, counts, big_endian));
    DngEntry offsets = long_array_entry(tile_offsets, counts, big_endian);
    offsets.segments = std::move(image.tiles);
    out.push_back(std::move(offsets));
  } else {
    const uint32_t width = uint32_t(image.width), height = uint32_t(image.height);
    out.push_back(inline_entry(compression, kTypeShort, 1, big_endian));
    out.push_back(inline_entry(strip_offsets, kTypeLong, 0, big_endian));
    out.push_back(inline_entry(rows_per_strip, kTypeLong, height, big_endian));
    out.push_back(inline_entry(strip_byte_counts, kTypeLong, width * height * 2, big_endian));
  }
  sort_by_tag(out);
  return out;
}

// IFD0 as written: its SubIFDs tag becomes one LONG (patched later), or goes without a SubIFD.
std::vector<DngEntry> ifd0_entries(const DngTemplate& t, RawImage& image, int bits) {
  std::vector<DngEntry> out = t.raw_in_sub_ifd ? t.ifd0 : raw_ifd_entries(t.ifd0, image, bits, t.big_endian);
  if (!t.has_sub_ifd) std::erase_if(out, [](const DngEntry& e) { return e.tag == sub_ifds; });
  for (DngEntry& e : out) {
    if (e.tag == sub_ifds) e = inline_entry(sub_ifds, kTypeLong, 0, t.big_endian);
  }
  sort_by_tag(out);
  return out;
}

uint64_t padded(uint64_t n) { return (n + 1) & ~uint64_t(1); }

void set_inline_long(std::vector<DngEntry>& entries, uint16_t tag, uint32_t number, bool big_endian) {
  for (DngEntry& e : entries) {
    if (e.tag == tag) put32(e.value, number, big_endian);
  }
}

// The IFD's entries as the TIFF writer takes them; they point into entries.
std::vector<tiff::IfdRecord> records_of(const std::vector<DngEntry>& entries) {
  std::vector<tiff::IfdRecord> records;
  records.reserve(entries.size());
  for (const DngEntry& e : entries) records.push_back({e.tag, e.type, e.count, value_bytes(e)});
  return records;
}

// Every IFD of the output in file order and where it and the copied image bytes go: IFD0, the
// SubIFD, then the linked IFDs in the order they are reached, then the segments (a preview's,
// the lossless JPEG tiles), and last an uncompressed raw image. Pointer entries' `child` is
// turned into an index of `ifds`.
struct FileLayout {
  std::vector<std::vector<DngEntry>> ifds;
  std::vector<uint64_t> ifd_offsets;
  uint64_t end = 0;  // of everything before an uncompressed raw image
};

FileLayout lay_out(const DngTemplate& t, std::vector<DngEntry> ifd0, std::vector<DngEntry> sub) {
  FileLayout layout;
  layout.ifds.push_back(std::move(ifd0));
  if (t.has_sub_ifd) layout.ifds.push_back(std::move(sub));
  for (size_t i = 0; i < layout.ifds.size(); ++i) {
    for (size_t k = 0; k < layout.ifds[i].size(); ++k) {
      const int child = layout.ifds[i][k].child;
      if (child < 0) continue;
      std::vector<DngEntry> linked = t.linked[size_t(child)];
      sort_by_tag(linked);
      layout.ifds.push_back(std::move(linked));
      layout.ifds[i][k].child = int(layout.ifds.size()) - 1;
    }
  }
  uint64_t cursor = 8;
  for (const std::vector<DngEntry>& ifd : layout.ifds) {
    layout.ifd_offsets.push_back(cursor);
    cursor += tiff::ifd_size(records_of(ifd));
  }
  const bool big_endian = t.big_endian;
  for (std::vector<DngEntry>& ifd : layout.ifds) {
    for (DngEntry& e : ifd) {
      if (e.child >= 0) put32(e.value, uint32_t(layout.ifd_offsets[size_t(e.child)]), big_endian);
      for (size_t i = 0; i < e.segments.size(); ++i) {
        put32(e.segments.size() == 1 ? e.value : e.data.data() + 4 * i, uint32_t(cursor), big_endian);
        cursor += padded(e.segments[i].size());
      }
    }
  }
  layout.end = cursor;
  return layout;
}

// Lossless JPEG tiles of the frame shifted back to the source phase, each tile of W x H samples
// coded as W/2 columns of two components, predictor 1, 16-bit precision, as DNG writers
// store CFA data. Past the frame's right edge its last column repeats and rows below it are
// zero, which codes in about a bit per sample. Tiles are coded in parallel, each on its own,
// so the bytes do not depend on the thread count. False when memory runs out.
bool encode_tiles(const uint16_t* frame, int cfa, RawImage& image) {
  const int width = image.width, height = image.height;
  const int tile_w = image.tile_width = tile_side(width), tile_h = image.tile_length = tile_side(height);
  const size_t across = size_t((width + tile_w - 1) / tile_w), down = size_t((height + tile_h - 1) / tile_h);
  const dng_internal::CfaPhase phase(cfa);
  const int dx = int(phase.dx), dy = int(phase.dy);
  std::vector<std::vector<uint8_t>>& tiles = image.tiles;
  tiles.assign(across * down, {});
  base::parallel_for(tiles.size(), [&](size_t i) {
    try {
      std::vector<uint16_t> block(size_t(tile_w) * size_t(tile_h), 0);
      const int x0 = int(i % across) * tile_w, y0 = int(i / across) * tile_h;
      for (int y = 0; y < tile_h && y0 + y < height; ++y) {
        const int sy = y0 + y;
        for (int x = 0; x < tile_w; ++x) {
          const int sx = std::min(x0 + x, width - 1);
          block[size_t(y) * size_t(tile_w) + size_t(x)] =
              sx < dx || sy < dy ? 0 : frame[size_t(sy - dy) * size_t(width) + size_t(sx - dx)];
        }
      }
      tiles[i] = ljpeg::ljpeg_encode(block.data(), tile_w / 2, tile_h, 2, 16, 1);
    } catch (const std::bad_alloc&) {
      tiles[i].clear();
    }
  });
  return std::none_of(tiles.begin(), tiles.end(), [](const auto& tile) { return tile.empty(); });
}

// The frame shifted from RGGB back to the source phase, in the file's byte order.
void write_image(const uint16_t* frame, size_t width, size_t height, int cfa, bool big_endian, uint8_t* out) {
  const dng_internal::CfaPhase phase(cfa);
  const size_t dx = phase.dx, dy = phase.dy;
  for (size_t y = dy; y < height; ++y) {
    const uint16_t* in = frame + (y - dy) * width;
    uint8_t* row = out + y * width * 2;
    if (!big_endian && std::endian::native == std::endian::little) {
      std::memcpy(row + 2 * dx, in, (width - dx) * 2);
    } else {
      for (size_t x = dx; x < width; ++x) put16(row + 2 * x, in[x - dx], big_endian);
    }
  }
}

}  // namespace

uint32_t dng_type_size(uint16_t type) { return std::max<uint32_t>(1, tiff::type_size(type)); }

DngTemplate* dng_writer_open(const char* template_path) {
  std::vector<uint8_t> bytes;
  if (!template_path || !base::read_file(template_path, bytes) || bytes.size() < 8) return nullptr;
  const bool big_endian = bytes[0] == 'M' && bytes[1] == 'M';
  if (!big_endian && !(bytes[0] == 'I' && bytes[1] == 'I')) return nullptr;
  TemplateLoader loader{base::ByteReader(bytes, order_of(big_endian)), bytes.size()};
  base::ByteReader header = loader.file;
  header.skip(2);
  if (header.u16() != 42) return nullptr;
  const uint32_t ifd0_offset = header.u32();
  auto* t = new (std::nothrow) DngTemplate;
  if (!t) return nullptr;
  t->big_endian = big_endian;
  if (!loader.load_ifd(ifd0_offset, t->ifd0)) {
    delete t;
    return nullptr;
  }
  load_sub_ifd(loader, *t);
  resolve_offsets(loader, *t, t->ifd0, !t->raw_in_sub_ifd, 0);
  if (t->has_sub_ifd) resolve_offsets(loader, *t, t->sub_ifd, t->raw_in_sub_ifd, 1);
  return t;
}

int dng_writer_write(const DngTemplate* t, const uint16_t* frame, int width, int height, const char* path,
                     int bits_per_sample, int cfa, int compression_kind) {
  if (!t || !frame || !path || width < 1 || height < 1) return -1;
  if (compression_kind != dng_uncompressed && compression_kind != dng_lossless_jpeg) return -1;
  RawImage image{width, height, compression_kind, 0, 0, {}};
  if (compression_kind == dng_lossless_jpeg && !encode_tiles(frame, cfa, image)) return -1;
  std::vector<DngEntry> ifd0 = ifd0_entries(*t, image, bits_per_sample);
  std::vector<DngEntry> sub;
  if (t->raw_in_sub_ifd) {
    sub = raw_ifd_entries(t->sub_ifd, image, bits_per_sample, t->big_endian);
  } else if (t->has_sub_ifd) {
    sub = t->sub_ifd;
    sort_by_tag(sub);
  }
  const bool big_endian = t->big_endian;
  const bool raw_in_sub = t->raw_in_sub_ifd;
  const bool strip = compression_kind == dng_uncompressed;
  const uint64_t image_bytes = strip ? uint64_t(width) * uint64_t(height) * 2 : 0;
  // Positions past 4 GiB, truncated while laid out, are refused here before anything is written.
  FileLayout layout = lay_out(*t, std::move(ifd0), std::move(sub));
  const uint64_t image_offset = padded(layout.end);
  if (image_offset + image_bytes > std::numeric_limits<uint32_t>::max()) return -1;
  if (strip) set_inline_long(layout.ifds[raw_in_sub ? 1 : 0], strip_offsets, uint32_t(image_offset), big_endian);
  if (t->has_sub_ifd) set_inline_long(layout.ifds[0], sub_ifds, uint32_t(layout.ifd_offsets[1]), big_endian);

  std::vector<uint8_t> out(size_t(image_offset + image_bytes), 0);
  tiff::write_header(big_endian, 8, out);
  for (size_t i = 0; i < layout.ifds.size(); ++i) {
    tiff::write_ifd(records_of(layout.ifds[i]), size_t(layout.ifd_offsets[i]), big_endian, out);
    for (const DngEntry& e : layout.ifds[i]) {
      for (size_t k = 0; k < e.segments.size(); ++k) {
        const uint32_t at = element_at(e, k, order_of(big_endian));
        std::copy(e.segments[k].begin(), e.segments[k].end(), out.begin() + std::ptrdiff_t(at));
      }
    }
  }
  if (strip) write_image(frame, size_t(width), size_t(height), cfa, big_endian, out.data() + image_offset);
  return base::write_file_atomic(path, out) ? 0 : -1;
}

void dng_writer_free(DngTemplate* dng_template) { delete dng_template; }
