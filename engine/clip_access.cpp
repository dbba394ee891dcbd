// The clip calls of the engine's face: what a front end learns of a clip and reads from it
// without a job, through the clip readers of formats/.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "engine/engine.h"
#include "formats/clip.h"

struct EngineClip {
  ClipReader reader{};
};

namespace {

// What the open reader and the probes by path know; info is zero-filled by the caller.
void describe(const ClipReader& reader, const char* path, ClipInfo* info) {
  info->width = reader.width;
  info->height = reader.height;
  info->frameCount = reader.frame_count;
  info->isRgb = int32_t(reader.is_rgb);
  info->fps = reader.fps;
  const char* first = nullptr;
  int bits = 0, cfa = 0;
  if (clip_dng_info(&reader, &bits, &cfa, &first) == 0) {
    info->bits = bits;
    info->cfa = cfa;
    if (first) std::strncpy(info->firstFile, first, sizeof info->firstFile - 1);
  }
  ClipBlackWhite levels{};
  if (clip_levels(&reader, &levels) == 0) {
    info->hasLevels = 1;
    std::copy(std::begin(levels.black), std::end(levels.black), info->black);
    std::copy(std::begin(levels.file_black), std::end(levels.file_black), info->fileBlack);
    info->white = levels.white;
    info->fileWhite = levels.file_white;
    info->fileBits = levels.bits;
  }
  info->hasWhiteBalance = clip_probe_wb(path, &info->rOverG, &info->bOverG) == 0 ? 1 : 0;
}

// Zero-fills info and sets what the path alone tells; -1 when it is no clip we recognise.
int recognise(const char* path, ClipInfo* info) {
  *info = ClipInfo{};
  info->cfa = -1;
  info->rOverG = info->bOverG = 1.0f;
  info->format = path ? detect_clip_format(path) : -1;
  info->formatName = clip_format_name(info->format);
  return info->format < 0 ? -1 : 0;
}

}  // namespace

int probe_clip_info(const char* path, ClipInfo* info) {
  if (!info) return -1;
  EngineClip* clip = engine_clip_open(path, info);
  if (!clip) return -1;
  engine_clip_close(clip);
  return 0;
}

int probe_frame_count(const char* path) { return path ? clip_probe_frame_count(path) : -1; }

int probe_dimensions(const char* path, int* width, int* height) {
  return path ? clip_probe_dimensions(path, width, height) : -1;
}

int probe_white_balance(const char* path, float* r_over_g, float* b_over_g) {
  return clip_probe_wb(path, r_over_g, b_over_g);
}

EngineClip* engine_clip_open(const char* path, ClipInfo* info) {
  ClipInfo local;
  ClipInfo* facts = info ? info : &local;
  if (recognise(path, facts) != 0) return nullptr;
  auto* clip = new (std::nothrow) EngineClip;
  if (!clip) return nullptr;
  if (clip_open(&clip->reader, path) != 0) {
    delete clip;
    return nullptr;
  }
  describe(clip->reader, path, facts);
  return clip;
}

int engine_clip_read(EngineClip* clip, uint16_t* destination) {
  return clip ? clip_read_frame(&clip->reader, destination) : -1;
}

void engine_clip_close(EngineClip* clip) {
  if (!clip) return;
  clip_close(&clip->reader);
  delete clip;
}
