// denoise_file_rgb: the pipeline of RGB clips. A window of frames like the RAW pipeline's,
// full-resolution flow on each frame's luma, the RGB temporal filter, and an EXR sequence or a
// CineForm movie through the job's output stage (its lock and overwrite rules included). The
// frame loop is sequential; the flow, the filter and the conversions run over the pool.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <vector>

#include "base/diag.h"
#include "base/parallel.h"
#include "engine/denoise_core.h"
#include "engine/output.h"
#include "engine/stage_times.h"
#include "filters/flow.h"
#include "filters/rgb_temporal.h"

namespace engine_internal {

namespace {

// Bounds the window's memory: a position holds 8 bytes of quads, 2 of luma and 8 of flow per
// pixel, so 16 positions of 3840x2160 take about 2.4 GB.
constexpr int kMaxRgbWindow = 16;

// What one window position holds; the RGB frame itself lives on as its quads.
struct RgbSlot {
  std::vector<uint16_t> quads;  // rgb_to_quads of the frame
  std::vector<uint16_t> luma;
  // Motion between this frame and the current centre; it is computed again for each output frame
  // and is stale while the slot is the centre itself.
  std::vector<float> flow_x, flow_y;
};

// Reads the next frame into slot through rgb (scratch): 0 or -1.
int load_slot(ClipReader& clip, std::vector<uint16_t>& rgb, RgbSlot& slot) {
  // On failure the slot keeps its old planes, so the caller must not count it as loaded.
  if (clip_read_rgb_frame(&clip, rgb.data()) != 0) return -1;
  rgb_to_luma(rgb.data(), clip.width, clip.height, slot.luma.data());
  rgb_to_quads(rgb.data(), clip.width, clip.height, slot.quads.data());
  return 0;
}

const char* output_name(OutputKind kind) { return kind == OutputKind::cineform ? "CineForm" : "EXR"; }

}  // namespace

void rgb_to_luma(const uint16_t* rgb, int width, int height, uint16_t* luma) {
  const size_t plane = size_t(width) * size_t(height);
  base::parallel_for_ranges(plane, 1 << 16, [&](size_t begin, size_t end) {
    for (size_t p = begin; p < end; ++p) {
      // The planes lie one after another as R, G, B. For R 1000, G 2000, B 500 the sum is 1430.4 +
      // 212.6 + 36.1 = 1679.1, stored as 1679.
      const float y = 0.7152f * float(rgb[plane + p]) + 0.2126f * float(rgb[p]) + 0.0722f * float(rgb[2 * plane + p]);
      luma[p] = uint16_t(std::min(y + 0.5f, 65535.0f));
    }
  });
}

int denoise_file_rgb(ClipReader& clip, const char* input, const char* output, const DenoiseParams& params,
                     ProgressCallback progress, void* context) {
  const int width = clip.width, height = clip.height;
  int start = std::max(params.startFrame, 0);
  int end = params.endFrame < 1 || params.endFrame > clip.frame_count ? clip.frame_count : params.endFrame;
  // An empty or reversed range, such as start 50 with end 20, falls back to the whole clip.
  if (start >= end) start = 0, end = clip.frame_count;
  const int range = end - start;
  RgbTemporalSettings settings;
  settings.window = params.windowSize < 1 ? 15 : params.windowSize;
  settings.strength = params.strength > 0 ? params.strength : 1.5f;
  settings.noise = params.noiseSigma;
  // The default 15 on a range of 8 frames gives 8, and a request for 30 on a long range gives 16.
  const int window = std::max(1, std::min({settings.window, range, kMaxRgbWindow}));
  const int half = window / 2;
  const float fps = clip.fps > 0 ? clip.fps : 24.0f;

  OutputState out;
  // Once this succeeds, each return below closes the output first.
  const int opened = output_open(&out, input, output, &clip, &params);
  if (opened != engine_ok) return opened;
  if (out.kind == OutputKind::exr_sequence) {
    if (params.outputFormat == 4) {
      base::diag("denoise_file_rgb: EXR sequence output → %s/\n", output);
    } else {
      base::diag("denoise_file_rgb: ProRes 4444 unavailable, using EXR → %s/\n", output);
    }
  }

  const size_t plane = size_t(width) * size_t(height);
  std::vector<RgbSlot> slots;
  std::vector<uint16_t> rgb, filtered;
  try {
    slots.resize(size_t(window));
    for (RgbSlot& s : slots) {
      s.quads.resize(4 * plane);
      s.luma.resize(plane);
      s.flow_x.resize(plane);
      s.flow_y.resize(plane);
    }
    rgb.resize(3 * plane);
    filtered.resize(3 * plane);
  } catch (const std::bad_alloc&) {
    base::diag("denoise_file_rgb: cannot allocate a window of %d frames of %dx%d\n", window, width, height);
    (void)output_close(&out);
    return engine_memory_error;
  }

  if (start > 0) {
    // The clip is read in order, so the frames before the range are passed over one by one; a
    // frame that cannot be skipped is read into the scratch buffer and its result ignored.
    for (int i = 0; i < start; ++i)
      if (clip_skip_frame(&clip) != 0) (void)clip_read_rgb_frame(&clip, rgb.data());
    base::diag("denoise_file_rgb: skipped %d frames to trim start\n", start);
  }
  int loaded = 0;
  float measured = 0.0f;
  while (loaded < window && load_slot(clip, rgb, slots[size_t(loaded)]) == 0) {
    // Measured here because rgb still holds the first frame of the range; the next load overwrites
    // it.
    if (loaded == 0 && settings.noise == 0.0f) measured = estimate_rgb_noise(rgb.data(), width, height);
    ++loaded;
  }
  base::diag("denoise_file_rgb: loaded %d/%d frames, %dx%d, fps=%.2f\n", loaded, window, width, height, double(fps));
  if (loaded == 0) {
    (void)output_close(&out);
    return engine_input_error;
  }
  int next_frame = start + loaded;  // the absolute index of the next frame read
  JobReport& report = last_job_report();
  report.windowSize = window;
  // Must come before the measured value replaces the 0 that asks for an estimate.
  report.noiseSource = settings.noise == 0.0f ? 3 : 1;
  if (settings.noise == 0.0f) settings.noise = measured;
  report.noiseReadNoise = settings.noise;
  base::diag("denoise_file_rgb: noise=%.1f, strength=%.2f, window=%d, format=%d → %s\n", double(settings.noise),
             double(settings.strength), window, int(clip.format), output_name(out.kind));

  double flow_s = 0, temporal_s = 0, encode_s = 0, io_s = 0;
  int written = 0, result = engine_ok;
  const auto started = std::chrono::steady_clock::now();
  const size_t positions = size_t(window);
  std::vector<const uint16_t*> quads(positions), neighbour_luma;
  std::vector<const float*> fx(positions), fy(positions);
  std::vector<float*> flow_out_x, flow_out_y;
  for (int k = 0; k < range; ++k) {
    if (progress && progress(k, range, context) != 0) {
      result = engine_cancelled;
      break;
    }
    // The centre climbs at the start, stays at half while the window slides, and climbs again at
    // the end. With 100 frames and a window of 15, frame 3 uses slot 3, frame 50 slot 7 and frame
    // 95 slot 95 + 15 - 100 = 10. The clamp keeps it on a loaded slot when reads fell short.
    const int centre = std::clamp(k < half ? k : (k < range - half ? half : k + window - range), 0, loaded - 1);
    auto t = std::chrono::steady_clock::now();
    neighbour_luma.clear();
    flow_out_x.clear();
    flow_out_y.clear();
    // The pointers are gathered anew for each frame, since sliding the window moves the slots'
    // buffers. The neighbour lists leave out the centre: with centre 7, entry 7 is slot 8, and its
    // flow still lands in that slot.
    for (int i = 0; i < loaded; ++i) {
      RgbSlot& s = slots[size_t(i)];
      quads[size_t(i)] = s.quads.data();
      fx[size_t(i)] = i == centre ? nullptr : s.flow_x.data();
      fy[size_t(i)] = i == centre ? nullptr : s.flow_y.data();
      if (i == centre) continue;
      neighbour_luma.push_back(s.luma.data());
      flow_out_x.push_back(s.flow_x.data());
      flow_out_y.push_back(s.flow_y.data());
    }
    // One call for the window, so that the pairs share the pool; a failure leaves no motion.
    if (!neighbour_luma.empty() &&
        compute_flow(slots[size_t(centre)].luma.data(), neighbour_luma.data(), int(neighbour_luma.size()), width,
                     height, flow_out_x.data(), flow_out_y.data()) != 0) {
      // The arrays may hold vectors from an earlier centre, so all are cleared; the job goes on
      // with neighbours compared in place.
      for (size_t n = 0; n < flow_out_x.size(); ++n) {
        std::fill_n(flow_out_x[n], plane, 0.0f);
        std::fill_n(flow_out_y[n], plane, 0.0f);
      }
    }
    flow_s += seconds_since(t);
    t = std::chrono::steady_clock::now();
    // The result goes to its own buffer because the slots must stay unfiltered for later frames
    // that use them as neighbours.
    rgb_temporal_filter(filtered.data(), quads.data(), fx.data(), fy.data(), loaded, centre, width, height, settings);
    temporal_s += seconds_since(t);
    t = std::chrono::steady_clock::now();
    EncodeJob job;
    job.frame = filtered.data();
    job.frame_number = start + k;
    if (output_write_frame(&out, &job) != engine_ok) {
      base::diag(out.kind == OutputKind::cineform ? "denoise_file_rgb: CineForm encode failed at frame %d\n"
                                                  : "denoise_file_rgb: EXR write failed at frame %d\n",
                 k);
      result = engine_encode_error;
      break;
    }
    ++written;
    encode_s += seconds_since(t);
    // The first half frames are filtered from the initial window. After that, each output frame
    // drops the oldest slot and reads one new frame until the range is used up.
    if (k >= half && next_frame < end) {
      t = std::chrono::steady_clock::now();
      // Rotation moves the vectors, not their samples, and puts the oldest buffers last, where the
      // next frame overwrites them.
      std::rotate(slots.begin(), slots.begin() + 1, slots.begin() + loaded);
      ++next_frame;
      // A frame that cannot be read shrinks the window by one, as from 15 to 14 slots, which
      // leaves the slot with old contents outside the loaded ones.
      if (load_slot(clip, rgb, slots[size_t(loaded - 1)]) != 0) --loaded;
      io_s += seconds_since(t);
      // Without a slot there is no centre, and the clamp above would get an upper bound of -1.
      if (loaded == 0) {
        base::diag("denoise_file_rgb: no frame left to read after frame %d\n", start + k);
        result = engine_input_error;
        break;
      }
    }
    if (k % 10 == 0 || k + 1 == range) {
      base::diag("denoise_file_rgb: frame %d/%d (%.2f fps)\n", k + 1, range, (k + 1) / seconds_since(started));
    }
  }
  const double elapsed = seconds_since(started);
  base::diag("\ndenoise_file_rgb: DONE — %d frames in %.1fs (%.2f fps)\n", written, elapsed,
             elapsed > 0 ? written / elapsed : 0.0);
  base::diag("  flow=%.1fs  temporal=%.1fs  encode=%.1fs  io=%.1fs\n", flow_s, temporal_s, encode_s, io_s);
  // The output is closed after a failure or cancellation too, and a close error does not hide the
  // earlier code.
  if (output_close(&out) != engine_ok && result == engine_ok) result = engine_encode_error;
  // Old frames go only after the new output is complete and closed.
  if (result == engine_ok && params.overwriteOutput && output_remove_old_frames(&out, input) != engine_ok)
    result = engine_encode_error;
  if (result == engine_ok) report.frames = written;
  return result;
}

}  // namespace engine_internal
