/*
 * Keeps one process-wide ring of raw and denoised frames in host memory and fuses a window of them
 * into a single denoised frame. cpu_tf_init has to succeed first; callers then reach the slots by
 * pointer, and cpu_tf_filter finds its window's frames in the same ring by slot number. It picks
 * neighbours by distance from the centre, keeps those with a frame and flow, and runs filter_row
 * over the rows in parallel.
 */
#include "filters/temporal_cpu.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <vector>

#include "base/parallel.h"

namespace {

// Process-wide host ring; the engine's processing thread is its only user.
struct HostRing {
  // Samples per slot, set only once both rings are allocated; while it is 0, cpu_tf_filter returns
  // without writing.
  size_t pixels = 0;
  std::vector<std::vector<uint16_t>> raw;
  std::vector<std::vector<uint16_t>> denoised;
};

HostRing& host_ring() {
  static HostRing ring;
  return ring;
}

uint16_t* slot_of_ring(std::vector<std::vector<uint16_t>>& frames, int slot) {
  if (slot < 0 || size_t(slot) >= frames.size()) return nullptr;
  return frames[size_t(slot)].data();
}

// The frames one call fuses: neighbours in window-index order, which fixes the order of the
// float sums and so the result.
struct Window {
  const uint16_t* centre = nullptr;
  std::array<Neighbour, cpu_tf::kMaxWindow> neighbours{};
  int neighbour_count = 0;
  int width = 0;
  int height = 0;
  float e = 0.0f;
};

// One flow vector serves a 2 x 2 quad: in a frame 8 wide, pixel (5, 3) reads vector 1 * 4 + 2 = 6.
// At width 7, columns 0 to 5 are filtered and column 6 is copied.
void filter_row(const Window& window, int y, uint16_t* out_row) {
  const int width = window.width;
  const uint16_t* centre_row = window.centre + size_t(y) * size_t(width);
  const int plane_width = width / 2;
  // An odd last column or row has no flow vector; it is passed through.
  const int filtered_width = (y / 2 < window.height / 2) ? plane_width * 2 : 0;
  const size_t plane_row = size_t(y / 2) * size_t(plane_width);
  for (int x = 0; x < filtered_width; ++x) {
    const uint16_t p = centre_row[x];
    const float zc = cpu_tf::forward_vst(float(p), window.e);
    cpu_tf::Accumulator acc;
    const size_t quad = plane_row + size_t(x / 2);
    for (int n = 0; n < window.neighbour_count; ++n) {
      const Neighbour& nb = window.neighbours[size_t(n)];
      const float fx = nb.flow_x[quad];
      const float fy = nb.flow_y[quad];
      float sample;
      // A footprint outside the frame drops the neighbour for this pixel only; when none
      // contributes, finish returns p unchanged.
      if (!cpu_tf::warp_sample(nb.frame, width, window.height, x, y, fx, fy, &sample)) continue;
      cpu_tf::accumulate(acc, zc, sample, fx, fy, window.e);
    }
    out_row[x] = cpu_tf::finish(acc, p, zc, window.e);
  }
  std::copy(centre_row + filtered_width, centre_row + width, out_row + filtered_width);
}

const uint16_t* window_frame(HostRing& ring, const int* slot_of, const int* use_denoised, int index) {
  return slot_of_ring(use_denoised[index] != 0 ? ring.denoised : ring.raw, slot_of[index]);
}

}  // namespace

int cpu_tf_init(int ring_size, int width, int height) {
  HostRing& ring = host_ring();
  // Releasing the old frames first avoids holding two rings at once; slot pointers handed out
  // earlier dangle from here on.
  ring = HostRing{};
  const size_t slots = size_t(std::max(ring_size, 0));
  const size_t pixels = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
  try {
    ring.raw.assign(slots, std::vector<uint16_t>(pixels));
    ring.denoised.assign(slots, std::vector<uint16_t>(pixels));
  } catch (const std::bad_alloc&) {
    // The raw ring may already be filled when the denoised one fails, so both are dropped.
    ring = HostRing{};
    return 0;
  }
  ring.pixels = pixels;
  return 1;
}

uint16_t* cpu_tf_frame_slot(int slot) { return slot_of_ring(host_ring().raw, slot); }

uint16_t* cpu_tf_denoised_slot(int slot) { return slot_of_ring(host_ring().denoised, slot); }

// out must not overlap a neighbour's frame, which is read at flow-shifted rows while other threads
// write theirs.
void cpu_tf_filter(uint16_t* out, const int* slot_of, const int* use_denoised, const float* const* flow_x,
                   const float* const* flow_y, int count, int centre, int width, int height, float noise_sigma,
                   float /*black_level*/, float /*shot_gain*/, float /*read_noise*/, int max_nb) {
  HostRing& ring = host_ring();
  const int window_length = std::min(count, cpu_tf::kMaxWindow);
  if (out == nullptr || centre < 0 || centre >= window_length || width <= 0 || height <= 0 ||
      size_t(width) * size_t(height) > ring.pixels)
    return;

  Window window;
  window.centre = window_frame(ring, slot_of, use_denoised, centre);
  if (window.centre == nullptr) return;
  window.width = width;
  window.height = height;
  window.e = cpu_tf::read_noise_term(noise_sigma);

  // Nearest first, left before right. Every in-range index takes a place, with or without flow.
  std::array<const uint16_t*, cpu_tf::kMaxWindow> entered{};
  int places = 0;
  // With centre 2, five frames and max_nb 3, indices 1, 3 and 0 enter. Near an end, farther frames
  // on the other side fill the places.
  for (int k = 1; k <= window_length && places < max_nb; ++k) {
    for (const int index : {centre - k, centre + k}) {
      if (places >= max_nb) break;
      if (index < 0 || index >= window_length) continue;
      entered[size_t(index)] = window_frame(ring, slot_of, use_denoised, index);
      ++places;
    }
  }
  for (int index = 0; index < window_length; ++index) {
    // The centre's own entry is still null, so it is skipped too. A frame dropped here has used up
    // its place; no farther one replaces it.
    if (entered[size_t(index)] == nullptr || flow_x[index] == nullptr || flow_y[index] == nullptr) continue;
    window.neighbours[size_t(window.neighbour_count++)] = {entered[size_t(index)], flow_x[index], flow_y[index]};
  }

  // Rows are independent, so the split over threads cannot change the result.
  base::parallel_for_ranges(size_t(height), 0, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) filter_row(window, int(y), out + y * size_t(width));
  });
}
