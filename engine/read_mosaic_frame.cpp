#include <cstdlib>
#include <vector>

#include "engine/engine.h"
#include "formats/clip.h"

uint16_t* read_mosaic_frame(const char* path, int frame_index, int* width, int* height) {
  ClipReader reader{};
  if (clip_open(&reader, path) != 0) return nullptr;
  const size_t samples = size_t(reader.width) * size_t(reader.height);
  auto* frame = samples ? static_cast<uint16_t*>(std::malloc(samples * sizeof(uint16_t))) : nullptr;
  const int last = reader.frame_count - 1;
  const int target = frame_index < 0 ? 0 : (frame_index > last ? last : frame_index);
  bool ok = frame != nullptr && reader.frame_count > 0;
  // Reading is sequential: frames before the target are read into the same block and dropped.
  for (int i = 0; ok && i <= target; ++i) ok = clip_read_frame(&reader, frame) == 0;
  if (ok) {
    if (width) *width = reader.width;
    if (height) *height = reader.height;
  } else {
    std::free(frame);
    frame = nullptr;
  }
  clip_close(&reader);
  return frame;
}
