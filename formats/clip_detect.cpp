// Format detection from a path: directories by their contents, files by extension, and
// ".mov" files by sniffing for CineForm and ZRAW.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_reader.h"
#include "base/files.h"
#include "formats/clip.h"

namespace {

constexpr size_t kSniffWindow = 65536;      // bytes searched at each end of a movie
constexpr size_t kMoovSniffLimit = 524288;  // bytes of the first 'moov' searched for "zraw"

bool contains(std::span<const uint8_t> bytes, std::string_view needle) {
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  return std::string_view(begin, bytes.size()).find(needle) != std::string_view::npos;
}

// Bytes [offset, offset + count) of a file, fewer at its end; empty when unreadable.
std::vector<uint8_t> read_window(const std::string& path, uint64_t offset, size_t count) {
  std::vector<uint8_t> bytes(count);
  const int64_t got = base::read_at(path, offset, bytes);
  bytes.resize(got > 0 ? size_t(got) : 0);
  return bytes;
}

bool sniff_cineform(const std::string& path) {
  if (contains(read_window(path, 0, kSniffWindow), "CFHD")) return true;
  const int64_t size = base::file_size(path);
  return size > int64_t(kSniffWindow) &&
         contains(read_window(path, uint64_t(size) - kSniffWindow, kSniffWindow), "CFHD");
}

bool sniff_zraw(const std::string& path) {
  if (contains(read_window(path, 0, kSniffWindow), "zraw")) return true;
  const int64_t size = base::file_size(path);
  uint64_t offset = 0;
  while (size >= 8 && offset < uint64_t(size) - 8) {
    const auto header = read_window(path, offset, 8);
    if (header.size() < 8) return false;
    base::ByteReader reader(header, base::ByteOrder::big);
    const uint32_t atom_size = reader.u32();
    const auto type = reader.bytes(4);
    if (atom_size < 8) return false;  // also ends the walk at a 64-bit size (field 1)
    if (std::memcmp(type.data(), "moov", 4) == 0) {
      return contains(read_window(path, offset, std::min<size_t>(atom_size, kMoovSniffLimit)), "zraw");
    }
    offset += atom_size;
  }
  return false;
}

struct ExtensionRule {
  const char* extension;
  int format;
};

// Checked in this order; the first match decides.
constexpr std::array<ExtensionRule, 11> kExtensions = {{
    {".mov", prores_raw_mov},
    {".mp4", cineform_mov},  // only when sniffed as CineForm, like ".mov"
    {".avi", cineform_mov},
    {".dng", dng_sequence},
    {".braw", braw},
    {".crm", canon_crm},
    {".ari", arriraw},
    {".zraw", zraw},
    {".mxf", mxf},
    {".r3d", unsupported_raw},
    {".nraw", unsupported_raw},
}};

}  // namespace

int detect_sequence_format(const char* directory) {
  std::vector<std::string> names;
  if (!directory || !base::list_directory(directory, names)) return -1;
  for (const auto& name : names) {
    if (name.size() < 4 || name[0] == '.') continue;
    if (base::ends_with_nocase(name, ".ari")) return arriraw;
    if (base::ends_with_nocase(name, ".dng")) return dng_sequence;
  }
  return dng_sequence;
}

int detect_clip_format(const char* path) {
  if (!path) return -1;
  const std::string p(path);
  switch (base::path_kind(p)) {
    case base::PathKind::missing:
      return -1;
    case base::PathKind::directory:
      return detect_sequence_format(path);
    default:
      break;
  }
  for (const auto& rule : kExtensions) {
    if (!base::ends_with_nocase(p, rule.extension)) continue;
    if (rule.format == prores_raw_mov) {
      if (sniff_cineform(p)) return cineform_mov;
      if (sniff_zraw(p)) return zraw;
    }
    if (rule.format == cineform_mov) return sniff_cineform(p) ? cineform_mov : -1;
    return rule.format;
  }
  return -1;
}
