// Camera make, model and recording ISO from a clip's container tags, as ffprobe lists them;
// a DNG sequence's from its first file's own tags.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/process.h"
#include "engine/camera_tags.h"
#include "engine/engine.h"
#include "formats/clip.h"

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

// Copies text cut to out_size - 1 characters and terminated; nothing when out_size < 1.
void write_text(const std::string& text, char* out, int out_size) {
  if (!out || out_size < 1) return;
  const size_t kept = std::min(text.size(), size_t(out_size - 1));
  std::memcpy(out, text.data(), kept);
  out[kept] = '\0';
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

// Whether the model already names the make ("Canon" + "Canon EOS R5"), as many cameras write it.
bool model_names_make(const std::string& make, const std::string& model) {
  if (make.empty() || model.size() < make.size()) return false;
  if (model.size() > make.size() && model[make.size()] != ' ') return false;
  return std::equal(make.begin(), make.end(), model.begin(),
                    [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); });
}

void write_camera_name(const CameraTags& tags, char* camera, int camera_size) {
  const bool join = !tags.make.empty() && !tags.model.empty() && !model_names_make(tags.make, tags.model);
  write_text(join ? tags.make + ' ' + tags.model : (tags.model.empty() ? tags.make : tags.model), camera, camera_size);
}

namespace {

// A DNG sequence carries its camera in the first file's own tags: no child process needed.
CameraTags dng_camera_tags(const char* input) {
  ClipCamera camera;
  if (clip_probe_camera(input, &camera) != 0) return {};
  return {camera.make, camera.model, camera.iso};
}

// 0, or -1 when the ffprobe child cannot be started; tags stay empty when nothing is known.
int read_camera_tags(const char* input, CameraTags& tags) {
  tags = {};
  if (!input) return 0;
  if (detect_clip_format(input) == dng_sequence) {
    tags = dng_camera_tags(input);
    return 0;
  }
  // Without ffprobe there is nothing to learn, which is not a failure of the probe.
  if (!base::program_on_path("ffprobe")) return 0;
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
  tags = scan_camera_tags(text);
  return 0;
}

}  // namespace

int probe_camera_metadata(const char* input, char* camera, int camera_size, int* iso) {
  write_camera_name({}, camera, camera_size);
  if (iso) *iso = 0;
  CameraTags tags;
  if (read_camera_tags(input, tags) != 0) return -1;
  write_camera_name(tags, camera, camera_size);
  if (iso) *iso = tags.iso;
  return 0;
}

int probe_camera_make_model(const char* input, char* make, int make_size, char* model, int model_size, int* iso) {
  write_text("", make, make_size);
  write_text("", model, model_size);
  if (iso) *iso = 0;
  CameraTags tags;
  if (read_camera_tags(input, tags) != 0) return -1;
  write_text(tags.make, make, make_size);
  write_text(tags.model, model, model_size);
  if (iso) *iso = tags.iso;
  return 0;
}

void camera_display_name(const char* make, const char* model, char* camera, int camera_size) {
  write_camera_name({make ? make : "", model ? model : "", 0}, camera, camera_size);
}
