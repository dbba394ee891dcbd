// The one-frame preview behind the window's before/after view.
#pragma once

#include "engine/engine.h"

// Where the preview window of frame `frame_index` lies in a clip of frame_count frames: the
// first frame read, the frames in the window (0 when window_size < 1; at most 16) and the
// requested frame's position in it.
struct PreviewPlacement {
  int first;
  int count;
  int centre;
};
[[nodiscard]] PreviewPlacement preview_placement(int frame_index, int window_size, int frame_count);
