// The temporal-filter ring and filter calls, routed to the GPU driver when a CUDA device is in
// use and to the CPU back-end otherwise. tf_ring_init and gpu_available are in engine.h.
#pragma once

#include <cstdint>

uint16_t* tf_frame_slot(int slot);
uint16_t* tf_denoised_slot(int slot);

// Filters window index centre into out; see cpu_tf_filter for the arguments.
void tf_filter(uint16_t* out, const int* slot_of, const int* use_denoised, const float* const* flow_x,
               const float* const* flow_y, int count, int centre, int width, int height, float noise_sigma,
               float black_level, float shot_gain, float read_noise, int max_nb);
