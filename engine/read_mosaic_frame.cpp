/*
 * Opens a clip for a single request, either one frame's samples or the clip's basic properties,
 * and closes it again before returning. Both frame readers share one routine that advances from
 * the first frame to the target, differing only in whether earlier frames may be skipped. No
 * reader state survives between calls, so each request pays for its own walk through the clip.
 */
#include <cstdlib>
#include <vector>

#include "codecs/clip.h"
#include "engine/engine.h"

namespace {

// Frames before the target are read into the same block and dropped, or, with `skip`, passed
// over where the reader can.
uint16_t* read_frame_at(const char* path, int frame_index, int* width, int* height, bool skip) {
  ClipReader reader{};
  if (clip_open(&reader, path) != 0) return nullptr;
  const size_t samples = size_t(reader.width) * size_t(reader.height);
  auto* frame = samples ? static_cast<uint16_t*>(std::malloc(samples * sizeof(uint16_t))) : nullptr;
  const int last = reader.frame_count - 1;
  // With no frames, last is -1 and target may be too; the frame_count test below then prevents any
  // read.
  const int target = frame_index < 0 ? 0 : (frame_index > last ? last : frame_index);
  bool ok = frame != nullptr && reader.frame_count > 0;
  for (int i = 0; ok && i < target; ++i) {
    // When a skip fails, the frame is read instead; only a failed read ends the walk.
    ok = (skip && clip_skip_frame(&reader) == 0) || clip_read_frame(&reader, frame) == 0;
  }
  ok = ok && clip_read_frame(&reader, frame) == 0;
  if (ok) {
    if (width) *width = reader.width;
    if (height) *height = reader.height;
  } else {
    // On success the block passes to the caller, who must release it with free.
    std::free(frame);
    frame = nullptr;
  }
  clip_close(&reader);
  return frame;
}

}  // namespace

uint16_t* read_mosaic_frame(const char* path, int frame_index, int* width, int* height) {
  return read_frame_at(path, frame_index, width, height, false);
}

uint16_t* read_preview_frame(const char* path, int frame_index, int* width, int* height) {
  return read_frame_at(path, frame_index, width, height, true);
}

int probe_clip_info(const char* path, ClipInfo* info) {
  if (!info) return -1;
  *info = ClipInfo{};
  ClipReader reader{};
  if (!path || clip_open(&reader, path) != 0) return -1;
  info->width = reader.width;
  info->height = reader.height;
  info->frameCount = reader.frame_count;
  info->format = int32_t(reader.format);
  info->isRgb = int32_t(reader.is_rgb);
  info->fps = reader.fps;
  clip_close(&reader);
  return 0;
}
