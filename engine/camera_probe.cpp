// Camera make, model and recording ISO from a clip's container tags, as ffprobe lists them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/process.h"
#include "engine/camera_tags.h"
#include "engine/engine.h"

namespace {

enum class Field { make, model, iso };
enum class Reading { integer, rounded_decimal };

struct TagKey {
  // ffprobe's flat writer turns every '.' of a tag name into '_', so both spellings are looked for.
  std::string_view name;
  std::string_view flat_name;
  Field field;
  bool overrides;  // replaces an earlier value instead of only filling an empty one
  Reading reading = Reading::integer;
};

constexpr TagKey kKeys[] = {
    {"com.apple.quicktime.make=\"", "com_apple_quicktime_make=\"", Field::make, true},
    {"com.apple.quicktime.model=\"", "com_apple_quicktime_model=\"", Field::model, false},
    {"make=\"", "", Field::make, false},
    {"model=\"", "", Field::model, false},
    {"proapps_manufacturer=\"", "", Field::make, false},
    {"proapps_modelname=\"", "", Field::model, false},
    {"com.apple.quicktime.camera.iso=\"", "com_apple_quicktime_camera_iso=\"", Field::iso, true},
    {"org.smpte.rdd18.camera.isosensitivity=\"", "org_smpte_rdd18_camera_isosensitivity=\"", Field::iso, false},
    {"ExposureIndex=\"", "", Field::iso, false, Reading::rounded_decimal},
    {"iso=\"", "", Field::iso, false},
};

constexpr size_t kLineChars = 1023;  // what one read of a 1024-byte line buffer returns at most
constexpr size_t kValueChars = 255;  // make and model live in 256-byte buffers

// Where the value after a key begins in the line, or npos.
size_t value_start(std::string_view line, const TagKey& key) {
  size_t at = line.find(key.name);
  if (at != std::string_view::npos) return at + key.name.size();
  if (key.flat_name.empty()) return std::string_view::npos;
  at = line.find(key.flat_name);
  return at == std::string_view::npos ? at : at + key.flat_name.size();
}

int clamp_to_int(double v) {
  if (std::isnan(v)) return 0;
  return int(std::clamp(v, double(INT32_MIN), double(INT32_MAX)));
}

int read_iso(const std::string& value, Reading reading) {
  if (reading == Reading::rounded_decimal) return clamp_to_int(std::trunc(std::strtod(value.c_str(), nullptr) + 0.5));
  return int(std::clamp(std::strtol(value.c_str(), nullptr, 10), long(INT32_MIN), long(INT32_MAX)));
}

void scan_line(std::string_view line, CameraTags& tags) {
  for (const TagKey& key : kKeys) {
    const size_t start = value_start(line, key);
    if (start == std::string_view::npos) continue;
    const size_t end = line.find('"', start);
    if (end == std::string_view::npos) return;  // an unterminated value counts for nothing
    const std::string value(line.substr(start, std::min(end - start, kValueChars)));
    switch (key.field) {
      case Field::make:
        if (key.overrides || tags.make.empty()) tags.make = value;
        break;
      case Field::model:
        if (key.overrides || tags.model.empty()) tags.model = value;
        break;
      case Field::iso:
        if (key.overrides || tags.iso == 0) tags.iso = read_iso(value, key.reading);
        break;
    }
    return;
  }
}

}  // namespace

CameraTags scan_camera_tags(std::string_view text) {
  CameraTags tags;
  while (!text.empty()) {
    const size_t newline = text.substr(0, kLineChars).find('\n');
    const size_t length = newline == std::string_view::npos ? std::min(text.size(), kLineChars) : newline + 1;
    scan_line(text.substr(0, length), tags);
    text.remove_prefix(length);
  }
  return tags;
}

void write_camera_name(const CameraTags& tags, char* camera, int camera_size) {
  if (!camera || camera_size < 1) return;
  const std::string name =
      tags.make.empty() || tags.model.empty() ? tags.make + tags.model : tags.make + ' ' + tags.model;
  const size_t kept = std::min(name.size(), size_t(camera_size - 1));
  std::memcpy(camera, name.data(), kept);
  camera[kept] = '\0';
}

int probe_camera_metadata(const char* input, char* camera, int camera_size, int* iso) {
  write_camera_name({}, camera, camera_size);
  if (iso) *iso = 0;
  // Without ffprobe there is nothing to learn, which is not a failure of the probe.
  if (!input || !base::program_on_path("ffprobe")) return 0;
  base::PipedProcess child;
  if (!child.start({"ffprobe", "-v", "quiet", "-print_format", "flat", "-show_entries", "format_tags",
                    base::path_argument(input)})) {
    return -1;
  }
  std::string text;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, child.stream())) > 0) text.append(chunk, got);
  child.close();
  const CameraTags tags = scan_camera_tags(text);
  write_camera_name(tags, camera, camera_size);
  if (iso) *iso = tags.iso;
  return 0;
}
