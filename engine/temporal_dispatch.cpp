/*
 * Passes the ring and filter calls on to the CPU back-end with their arguments unchanged, while
 * gpu_available() reports 0.
 */
#include "engine/temporal_dispatch.h"

#include "base/diag.h"
#include "engine/engine.h"
#include "filters/temporal_cpu.h"

int gpu_available() {
  // No CUDA back-end is built yet: the decision is the CPU path, printed once per process.
  static const int available = [] {
    // Runs inside the initialiser of a function-local static, so even simultaneous first calls
    // print one line.
    base::diag("GPU: %s\n", "CPU fallback");
    return 0;
  }();
  return available;
}

// Calls gpu_available() only to get its line printed before the ring is set up; the back-end's
// success or failure becomes 0 or -1.
int tf_ring_init(int slot_count, int width, int height) {
  (void)gpu_available();
  return cpu_tf_init(slot_count, width, height) ? 0 : -1;
}

uint16_t* tf_frame_slot(int slot) { return cpu_tf_frame_slot(slot); }
uint16_t* tf_denoised_slot(int slot) { return cpu_tf_denoised_slot(slot); }

void tf_filter(uint16_t* out, const int* slot_of, const int* use_denoised, const float* const* flow_x,
               const float* const* flow_y, int count, int centre, int width, int height, float noise_sigma,
               float black_level, float shot_gain, float read_noise, int max_nb) {
  cpu_tf_filter(out, slot_of, use_denoised, flow_x, flow_y, count, centre, width, height, noise_sigma, black_level,
                shot_gain, read_noise, max_nb);
}
