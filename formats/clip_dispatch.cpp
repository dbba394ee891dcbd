// The reader table and the ClipReader operations around it. Each format plugs in one
// ClipFormatEntry; a format whose reader is not built has no entry and fails with -1.
#include <array>
#include <cstring>

#include "base/files.h"
#include "formats/cineform/cineform_clip.h"
#include "formats/clip.h"
#include "formats/dng/dng.h"
#include "formats/quicktime/quicktime.h"

namespace {

// Indexed by ClipFormat; null where no reader is built.
const std::array<const ClipFormatEntry*, 9> kReaders = {
    &mov_clip_entry,       // prores_raw_mov
    &dng_clip_entry,       // dng_sequence
    nullptr,               // braw
    nullptr,               // canon_crm
    nullptr,               // arriraw
    nullptr,               // mxf
    nullptr,               // unsupported_raw: recognised, never read
    &cineform_clip_entry,  // cineform_mov
    nullptr,               // zraw
};

// Every path-based query below resolves its reader here, so an undetected path, an index past the
// table and a format with no reader all reach the caller as the same null.
const ClipFormatEntry* entry_for_path(const char* path) {
  const int format = detect_clip_format(path);
  if (format < 0 || size_t(format) >= kReaders.size()) return nullptr;
  return kReaders[size_t(format)];
}

}  // namespace

// The reader is reset before anything else and its old contents are dropped without a close, so a
// clip still open in it must go through clip_close first. The format's open function then fills in
// the callbacks that the read and skip calls use.
int clip_open(ClipReader* reader, const char* path) {
  if (!reader) return -1;
  *reader = ClipReader{};
  const int format = detect_clip_format(path);
  if (format < 0) return -1;
  // Set before the table lookup, so a recognised format with no reader, such as braw, returns -1
  // with its format still recorded; a failed open clears it again.
  reader->format = uint32_t(format);
  const ClipFormatEntry* entry = kReaders[size_t(format)];
  if (!entry || !entry->open) return -1;
  // A failing open may already have installed its close callback; clip_close runs that before the
  // reset wipes the pointer to it.
  if (entry->open(reader, path) != 0) {
    clip_close(reader);
    *reader = ClipReader{};
    return -1;
  }
  reader->frame_index = 0;
  return 0;
}

// Clearing the callbacks makes a second close do nothing and makes later reads or skips return -1.
// The other fields keep their values.
void clip_close(ClipReader* reader) {
  if (!reader) return;
  if (reader->close) reader->close(reader);
  reader->read_frame = nullptr;
  reader->read_rgb_frame = nullptr;
  reader->close = nullptr;
  reader->skip_frame = nullptr;
}

int clip_read_frame(ClipReader* reader, uint16_t* destination) {
  if (!reader || !reader->read_frame || !destination) return -1;
  return reader->read_frame(reader, destination);
}

int clip_skip_frame(ClipReader* reader) {
  if (!reader || !reader->skip_frame) return -1;
  return reader->skip_frame(reader);
}

int clip_read_rgb_frame(ClipReader* reader, uint16_t* destination) {
  if (!reader || !reader->read_rgb_frame || !destination) return -1;
  return reader->read_rgb_frame(reader, destination);
}

// Both outputs are optional, and they are written only on success.
int clip_probe_dimensions(const char* path, int* width, int* height) {
  const ClipFormatEntry* entry = entry_for_path(path);
  if (!entry || !entry->probe_dimensions) return -1;
  int w = 0, h = 0;
  if (entry->probe_dimensions(path, &w, &h) != 0) return -1;
  if (width) *width = w;
  if (height) *height = h;
  return 0;
}

int clip_probe_frame_count(const char* path) {
  const ClipFormatEntry* entry = entry_for_path(path);
  if (!entry || !entry->probe_frame_count) return -1;
  return entry->probe_frame_count(path);
}

// The ratios are set to a neutral 1.0 before any lookup, and the probe works on locals, so a probe
// that fails halfway cannot leave one changed ratio behind.
int clip_probe_wb(const char* path, float* r_over_g, float* b_over_g) {
  if (r_over_g) *r_over_g = 1.0f;
  if (b_over_g) *b_over_g = 1.0f;
  const ClipFormatEntry* entry = entry_for_path(path);
  if (!entry || !entry->probe_wb) return -1;
  float r = 1.0f, b = 1.0f;
  if (entry->probe_wb(path, &r, &b) != 0) return -1;
  if (r_over_g) *r_over_g = r;
  if (b_over_g) *b_over_g = b;
  return 0;
}

// Zeroed first, so the caller has a defined struct even when no reader exists.
int clip_probe_camera(const char* path, ClipCamera* camera) {
  if (!camera) return -1;
  std::memset(camera, 0, sizeof *camera);
  const ClipFormatEntry* entry = entry_for_path(path);
  if (!entry || !entry->probe_camera) return -1;
  return entry->probe_camera(path, camera);
}

// The plain path comparison comes first and also covers formats without a table entry; the
// format's own test can only add further refusals.
bool clip_would_overwrite(const char* input, const char* output) {
  if (!input || !output) return false;
  if (base::same_place(input, output)) return true;
  const ClipFormatEntry* entry = entry_for_path(input);
  return entry && entry->would_overwrite && entry->would_overwrite(input, output);
}

// Takes an int so that the negative result of a failed detection can be passed directly and
// reaches the default case.
const char* clip_format_name(int format) {
  switch (format) {
    case prores_raw_mov:
      return "ProRes RAW movie";
    case dng_sequence:
      return "DNG sequence";
    case braw:
      return "Blackmagic RAW";
    case canon_crm:
      return "Canon Cinema RAW Light";
    case arriraw:
      return "ARRIRAW";
    case mxf:
      return "MXF";
    case unsupported_raw:
      return "unsupported RAW";
    case cineform_mov:
      return "CineForm movie";
    case zraw:
      return "ZRAW";
    default:
      return "unrecognised";
  }
}
