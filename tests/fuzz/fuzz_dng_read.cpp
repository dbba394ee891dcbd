// One DNG file as a one-frame sequence: opened by its folder and its frame read, as the clip
// layer does it.
#include <vector>

#include "formats/dng/dng.h"
#include "tests/fuzz/targets.h"

namespace {

// Frames above this are parsed but not read: the destination would cost more than the run.
constexpr size_t kMaxReadSamples = size_t(1) << 22;

}  // namespace

int fuzz_dng_read(const uint8_t* data, size_t size) {
  static_cast<void>(fuzz::scratch_file("frame.dng", {data, size}));
  DngSequenceState state;
  if (dng_sequence_open(&state, fuzz::scratch_directory()) != 0) return 0;
  fuzz::require(state.frame_count == 1, "a folder of one file is one frame");
  const size_t samples = size_t(state.width) * size_t(state.height);
  if (samples <= kMaxReadSamples) {
    std::vector<uint16_t> frame(samples);
    if (dng_sequence_read_frame(&state, frame.data()) == 0) {
      fuzz::require(state.next_frame == 1, "a frame read advances the sequence");
    }
  }
  dng_sequence_close(&state);
  return 0;
}

QUENRA_FUZZ_ENTRY(fuzz_dng_read)
