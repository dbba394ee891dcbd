// The one-frame preview behind the window's before/after view.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "formats/clip.h"

// Where the preview window of frame `frame_index` lies in a clip of frame_count frames: the
// first frame read, the frames in the window (0 when window_size < 1; at most 16) and the
// requested frame's position in it.
struct PreviewPlacement {
  int first;
  int count;
  int centre;
};
[[nodiscard]] PreviewPlacement preview_placement(int frame_index, int window_size, int frame_count);

// The end of the job range [placement.first, end) the preview runs: far enough past the frame
// that the frame's window is the one a job from placement.first to the clip's end gives it.
[[nodiscard]] int preview_range_end(const PreviewPlacement& placement, int frame_count);

// The preview frame before its sharpening, from a clip opened and not yet read: frame
// frame_index (clamped into the clip) exactly as a job over the clip from the start of its
// window filters it (the same settings, noise model, repairs and temporal filter), then the
// wavelet stage when spatialStrength > 0 and the CNN as a job applies it. frame receives
// width * height samples, sigma the job's noise sigma. 0, -1 (nothing read, windowSize < 1)
// or -3.
[[nodiscard]] int render_preview_frame(ClipReader& clip, const char* input, int frame_index,
                                       const DenoiseParams& params, std::vector<uint16_t>& frame, float* sigma);
