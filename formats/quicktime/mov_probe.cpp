// Probes of a QuickTime movie by path: geometry and packet count through ffprobe, and the white
// balance ProRes RAW cameras store in the movie's metadata; plus the clip-dispatch entry.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "base/byte_reader.h"
#include "base/diag.h"
#include "base/files.h"
#include "formats/clip_adaptor.h"
#include "formats/quicktime/quicktime.h"

int mov_probe_dimensions(const char* path, int* width, int* height) {
  std::string line;
  int w = 0, h = 0;
  if (!path ||
      !base::run_command_first_line({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=width,height", "-of", "csv=p=0:s=x", base::path_argument(path)},
                                    line) ||
      std::sscanf(line.c_str(), "%dx%d", &w, &h) != 2) {
    return -1;
  }
  if (w <= 0 || h <= 0) {  // FFmpeg says 0x0 for a stream it has no geometry for
    base::diag("mov_reader: %s has no picture size (%dx%d)\n", path, w, h);
    return -1;
  }
  if (width) *width = w;
  if (height) *height = h;
  return 0;
}

int mov_probe_frame_count(const char* path) {
  std::string line;
  if (!path || !base::run_command_first_line(
                   {"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                    "stream=nb_read_packets", "-of", "csv=p=0", base::path_argument(path)},
                   line)) {
    return -1;
  }
  int count = 0;
  return std::sscanf(line.c_str(), "%d", &count) == 1 ? count : -1;
}

namespace {

constexpr size_t kMaxWbMoovBytes = size_t(16) << 20;

// The metadata container: 'meta' in 'moov', else in 'moov'/'udta'.
bool find_meta(std::span<const uint8_t> moov, const MovAtom& root, MovAtom* meta) {
  if (find_child(moov, root, mov_fourcc("meta"), meta)) return true;
  MovAtom udta;
  return find_child(moov, root, mov_fourcc("udta"), &udta) && find_child(moov, udta, mov_fourcc("meta"), meta);
}

// QuickTime's 'meta' holds its children right after the header; ISO's has a version/flags
// word first. Seeing a known child at +8 tells them apart.
uint64_t meta_children_start(std::span<const uint8_t> moov, const MovAtom& meta) {
  const uint64_t plain = meta.body();
  const bool quicktime_layout = find_atom(moov, plain, meta.end(), mov_fourcc("hdlr")) >= 0 ||
                                find_atom(moov, plain, meta.end(), mov_fourcc("keys")) >= 0;
  return quicktime_layout ? plain : plain + 4;
}

// The 1-based number of the white-balance key (the last match counts), or 0.
uint32_t white_balance_key_index(base::ByteReader keys) {
  keys.seek(4);  // version/flags
  const uint32_t count = keys.u32();
  uint32_t wanted = 0;
  for (uint32_t index = 1; index <= count && keys.ok(); ++index) {
    const size_t start = keys.position();
    const uint32_t size = keys.u32();
    if (!keys.ok() || size < 8 || !keys.contains(start, size, 1)) break;
    keys.skip(4);  // namespace
    const auto name = keys.bytes(size - 8);
    if (size == 8 + kMovWbKey.size() &&
        std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) == kMovWbKey) {
      wanted = index;
    }
  }
  return wanted;
}

// The value payload of the first 'ilst' item for key_index, past its 'data' header.
std::span<const uint8_t> item_payload(base::ByteReader ilst, uint32_t key_index) {
  while (ilst.remaining() >= 8) {
    const size_t start = ilst.position();
    const uint32_t size = ilst.u32(), index = ilst.u32();
    if (size < 8 || !ilst.contains(start, size, 1)) break;
    if (index == key_index && size > 24) return ilst.all().subspan(start + 24, size - 24);
    ilst.seek(start + size);
  }
  return {};
}

struct WbPoint {
  uint32_t kelvin;
  float r_over_g, b_over_g;
};

// Linear interpolation of the table at 5000 K, clamped to its ends; false for a short payload
// or a bad count.
bool white_balance_at_5000(std::span<const uint8_t> payload, float* r_over_g, float* b_over_g) {
  if (payload.size() < 16) return false;  // the count word and one whole entry
  base::ByteReader r(payload, base::ByteOrder::big);
  const uint16_t declared = r.u16();
  if (declared < 1 || declared > 32) return false;
  r.skip(2);
  WbPoint points[32];
  size_t count = 0;
  for (; count < declared && r.remaining() >= 12; ++count) {
    const uint32_t kelvin = r.u32();
    const uint32_t r_bits = r.u32(), b_bits = r.u32();
    WbPoint& point = points[count];
    point.kelvin = kelvin;
    std::memcpy(&point.r_over_g, &r_bits, 4);
    std::memcpy(&point.b_over_g, &b_bits, 4);
  }
  const std::span<const WbPoint> table(points, count);
  if (table.front().kelvin >= kMovWbKelvin || table.back().kelvin <= kMovWbKelvin) {
    const WbPoint& end = table.front().kelvin >= kMovWbKelvin ? table.front() : table.back();
    *r_over_g = end.r_over_g;
    *b_over_g = end.b_over_g;
    return true;
  }
  // The table starts below 5000 K and ends above it, so some adjacent pair brackets 5000 K.
  size_t j = 0;
  while (j + 2 < table.size() && !(table[j].kelvin <= kMovWbKelvin && kMovWbKelvin <= table[j + 1].kelvin)) ++j;
  const WbPoint &lo = table[j], &hi = table[j + 1];
  const float t = float(kMovWbKelvin - lo.kelvin) / float(hi.kelvin - lo.kelvin);
  *r_over_g = lo.r_over_g + (hi.r_over_g - lo.r_over_g) * t;
  *b_over_g = lo.b_over_g + (hi.b_over_g - lo.b_over_g) * t;
  return true;
}

}  // namespace

int mov_parse_wb(std::span<const uint8_t> moov, const MovAtom& root, float* r_over_g, float* b_over_g) {
  float r = 1.0f, b = 1.0f;
  if (r_over_g) *r_over_g = r;
  if (b_over_g) *b_over_g = b;
  MovAtom meta, keys, ilst;
  if (root.end() > moov.size() || !find_meta(moov, root, &meta) || meta.size < 16) return -1;
  const uint64_t children = meta_children_start(moov, meta);
  if (find_atom(moov, children, meta.end(), mov_fourcc("keys"), &keys) < 0 ||
      find_atom(moov, children, meta.end(), mov_fourcc("ilst"), &ilst) < 0) {
    return -1;
  }
  const base::ByteReader all(moov, base::ByteOrder::big);
  const uint32_t key_index =
      white_balance_key_index(all.sub_reader(size_t(keys.body()), size_t(keys.end() - keys.body())));
  if (key_index == 0) return -1;
  const auto payload = item_payload(all.sub_reader(size_t(ilst.body()), size_t(ilst.end() - ilst.body())), key_index);
  if (!white_balance_at_5000(payload, &r, &b)) return -1;
  base::diag("mov_reader: WB gains at %uK — R/G=%.3f, B/G=%.3f\n", kMovWbKelvin, double(r), double(b));
  if (r_over_g) *r_over_g = r;
  if (b_over_g) *b_over_g = b;
  return 0;
}

int mov_probe_wb(const char* path, float* r_over_g, float* b_over_g) {
  if (r_over_g) *r_over_g = 1.0f;
  if (b_over_g) *b_over_g = 1.0f;
  if (!path) return -1;
  std::FILE* file = std::fopen(path, "rbe");
  if (!file) return -1;
  std::vector<uint8_t> moov;
  MovAtom root;
  bool read = false;
  try {
    const int64_t size = base::file_size(path);
    read = size >= 0 && mov_read_moov(file, uint64_t(size), kMaxWbMoovBytes, moov, &root);
  } catch (const std::bad_alloc&) {
    read = false;
  }
  std::fclose(file);
  if (!read || moov.size() < 16) return -1;
  return mov_parse_wb(moov, root, r_over_g, b_over_g);
}

const ClipFormatEntry mov_clip_entry = {
    prores_raw_mov,
    ClipAdaptor<MovReaderState, mov_clip_open, mov_reader_read_frame, mov_reader_close, mov_reader_skip_frame>::open,
    mov_probe_dimensions, mov_probe_frame_count, mov_probe_wb};
