// Dark frames: averaged from a lens-capped clip, or estimated from the clip being processed.
#include <algorithm>
#include <atomic>

#include "base/diag.h"
#include "base/parallel.h"
#include "engine/fixed_pattern.h"
#include "engine/same_colour_neighbours.h"
#include "engine/sample_buffer.h"
#include "formats/clip.h"

namespace {

using engine_internal::allocate_samples;

// Closes the clip on every way out.
struct OpenClip {
  ClipReader reader{};
  ~OpenClip() { clip_close(&reader); }
  [[nodiscard]] bool read(uint16_t* destination) { return clip_read_frame(&reader, destination) == 0; }
};

// A 32-bit sum holds this many full-scale 16-bit frames without wrapping.
constexpr int kMaxAveragedFrames = 65537;

// Frames spread across the clip for the minimum that hides the scene and keeps the defects.
constexpr int kMaxSampledFrames = 30;

constexpr size_t kSamplesPerTask = size_t(1) << 16;

bool has_size(const ClipReader& clip, int width, int height) {
  if (clip.width == width && clip.height == height) return true;
  base::diag("dark_frame: dimension mismatch — expected %dx%d, got %dx%d\n", width, height, clip.width, clip.height);
  return false;
}

// Whether a sample stands far above a reference level.
bool stands_out(int value, int level) { return value > level + 200 && value > 3 * level && value > 500; }

// The brightest of the up to 8 samples touching (r, q), all of other colours.
int brightest_adjacent(const uint16_t* frame, int width, int height, int r, int q) {
  int brightest = 0;
  for (int y = std::max(r - 1, 0); y <= std::min(r + 1, height - 1); ++y)
    for (int x = std::max(q - 1, 0); x <= std::min(q + 1, width - 1); ++x)
      if (y != r || x != q) brightest = std::max<int>(brightest, frame[size_t(y) * size_t(width) + size_t(x)]);
  return brightest;
}

// Offsets of the pixels of `minimum` that stand far above their same-colour neighbourhood
// (itself included) into dark, zero elsewhere; returns how many there are. A defect is one
// photosite, while light through the lens always reaches the sites around it too, so a pixel
// whose adjacent sites are bright as well is a highlight of a static scene, not a defect.
int find_hot_pixels(const uint16_t* minimum, int width, int height, uint16_t* dark) {
  std::atomic<int> hot{0};
  base::parallel_for_ranges(size_t(height), 0, [&](size_t begin, size_t end) {
    int found = 0;
    for (int r = int(begin); r < int(end); ++r) {
      for (int q = 0; q < width; ++q) {
        const size_t at = size_t(r) * size_t(width) + size_t(q);
        uint16_t around[9];
        const int count = engine_internal::gather_same_colour(minimum, width, height, r, q,
                                                              engine_internal::Centre::included, around);
        engine_internal::sort_few(around, count);
        const int median = around[count / 2], value = minimum[at];
        const bool is_hot =
            stands_out(value, median) && stands_out(value, brightest_adjacent(minimum, width, height, r, q));
        dark[at] = is_hot ? uint16_t(value - median) : 0;
        found += is_hot ? 1 : 0;
      }
    }
    hot += found;
  });
  return hot.load();
}

}  // namespace

uint16_t* load_dark_frame(const char* path, int width, int height) {
  OpenClip clip;
  if (!path || clip_open(&clip.reader, path) != 0) {
    base::diag("dark_frame: cannot open '%s'\n", path ? path : "");
    return nullptr;
  }
  if (!has_size(clip.reader, width, height)) return nullptr;
  const size_t samples = size_t(width) * size_t(height);
  const auto sums = allocate_samples<uint32_t>(samples);
  auto frame = allocate_samples<uint16_t>(samples);
  if (!sums || !frame) {
    base::diag("dark_frame: out of memory averaging '%s'\n", path);
    return nullptr;
  }
  const int attempts = std::clamp(clip.reader.frame_count, 1, kMaxAveragedFrames);
  int frames = 0;
  for (; frames < attempts && clip.read(frame.get()); ++frames) {
    for (size_t i = 0; i < samples; ++i) sums[i] += frame[i];
  }
  if (frames == 0) {
    base::diag("dark_frame: cannot read a frame of '%s'\n", path);
    return nullptr;
  }
  for (size_t i = 0; i < samples; ++i) frame[i] = uint16_t(sums[i] / uint32_t(frames));
  base::diag("dark_frame: averaged %d frames from '%s'\n", frames, path);
  return frame.release();
}

int estimate_dark_frame(const char* path, int width, int height, uint16_t* dark, int* hot_count) {
  OpenClip clip;
  if (!path || !dark || clip_open(&clip.reader, path) != 0) return -1;
  if (!has_size(clip.reader, width, height)) return -1;
  const size_t samples = size_t(width) * size_t(height);
  const auto minimum = allocate_samples<uint16_t>(samples);
  const auto frame = allocate_samples<uint16_t>(samples);
  if (!minimum || !frame || !clip.read(minimum.get())) return -1;

  const int total = clip.reader.frame_count;
  const int wanted = std::max(1, std::min(total, kMaxSampledFrames));
  const int step = std::max(1, total / wanted);
  int sampled = 1;
  for (; sampled < wanted; ++sampled) {
    bool ok = true;
    for (int skipped = 1; ok && skipped < step; ++skipped) ok = clip.read(frame.get());
    if (!ok || !clip.read(frame.get())) break;
    for (size_t i = 0; i < samples; ++i) minimum[i] = std::min(minimum[i], frame[i]);
  }
  clip_close(&clip.reader);

  const int hot = find_hot_pixels(minimum.get(), width, height, dark);
  if (hot_count) *hot_count = hot;
  base::diag("dark_frame: auto-estimated from %d frames, found %d hot pixels\n", sampled, hot);
  return 0;
}

void subtract_dark_frame(uint16_t* frame, const uint16_t* dark, size_t samples) {
  base::parallel_for_ranges(samples, kSamplesPerTask, [frame, dark](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const int raw = frame[i], offset = dark[i];
      frame[i] = raw > offset + 16 ? uint16_t(raw - offset) : uint16_t(16);
    }
  });
}
