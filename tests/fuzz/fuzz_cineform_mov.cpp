// A CineForm movie's bytes through the clip reader: its container walk, the CFHD track's
// sample tables, and every frame it indexes read and decoded, as a job reads a clip.
#include <vector>

#include "codecs/cineform_clip.h"
#include "tests/fuzz/targets.h"

namespace {

// Frames above this are indexed but not decoded: the destination would cost more than the run.
constexpr size_t kMaxReadSamples = size_t(1) << 20;
constexpr int kMaxFramesRead = 4;

}  // namespace

int fuzz_cineform_mov(const uint8_t* data, size_t size) {
  const char* path = fuzz::scratch_file("clip.mov", {data, size});
  CfhdClipState state;
  if (cfhd_open(&state, path) != 0) return 0;
  fuzz::require(state.width > 0 && state.height > 0 && state.frame_count > 0, "an open clip has frames");
  fuzz::require(state.frame_offsets.size() == size_t(state.frame_count), "one offset per frame");
  const size_t samples = size_t(state.width) * size_t(state.height);
  if (samples <= kMaxReadSamples) {
    std::vector<uint16_t> frame(samples * 3);
    for (int i = 0; i < kMaxFramesRead && state.next_frame < state.frame_count; ++i) {
      const int before = state.next_frame;
      const int result = state.stream.encoded_format == cfhd_bayer ? cfhd_read_bayer(&state, frame.data())
                                                                   : cfhd_read_rgb(&state, frame.data());
      fuzz::require(state.next_frame == before + (result == 0 ? 1 : 0), "only a frame read advances the clip");
      if (result != 0) ++state.next_frame;  // move past it, as a job skipping bad frames does
    }
  }
  cfhd_close(&state);
  return 0;
}

QUENRA_FUZZ_ENTRY(fuzz_cineform_mov)
