// The RAW-clip pipeline: a sliding window of frames in a ring, flow for the next window on a
// flow worker, the temporal filter on the caller's thread, and writing on an encode worker.
#include "engine/denoise_core.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/diag.h"
#include "engine/fixed_pattern.h"
#include "engine/job_settings.h"
#include "engine/noise_model.h"
#include "engine/output.h"
#include "engine/stage_times.h"
#include "engine/temporal_dispatch.h"
#include "engine/window_flow.h"
#include "filters/dncnn.h"
#include "filters/flow.h"
#include "filters/hq_filter.h"
#include "filters/nlm_filter.h"
#include "filters/spatial.h"

namespace engine_internal {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kFirstFrameDump = "/tmp/native_decoded_f0.raw";
// The CNN post-filter strength of the RAW pipeline (the preview uses its own).
constexpr float kCnnStrength = 0.4f;

// Raw samples of the first frame for diagnosis, only when QUENRA_DEBUG_DUMP begins with '1':
// the file holds the user's footage in a folder every local user can read. It is made anew
// for the owner alone: an existing file, ours or a planted link, is removed first, and one that
// cannot be removed (another user's) leaves the dump unwritten rather than shared.
void dump_first_frame(const uint16_t* frame, size_t samples) {
  const char* enabled = std::getenv("QUENRA_DEBUG_DUMP");
  if (!enabled || enabled[0] != '1') return;
  ::unlink(kFirstFrameDump);
  const int fd = ::open(kFirstFrameDump, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    base::diag("denoise_core: cannot create %s for this user alone; first frame not dumped\n", kFirstFrameDump);
    return;
  }
  std::vector<uint8_t> bytes(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    bytes[2 * i] = uint8_t(frame[i]);
    bytes[2 * i + 1] = uint8_t(frame[i] >> 8);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
}

// The range [s, e) of a job: start below 1 means 0, an end below 1 or past the clip means
// the clip's end, and an empty range means the whole clip.
void frame_range(const DenoiseParams& params, int frame_count, int* start, int* end) {
  int s = params.startFrame < 1 ? 0 : params.startFrame;
  int e = (params.endFrame < 1 || params.endFrame > frame_count) ? frame_count : params.endFrame;
  if (s >= e) {
    s = 0;
    e = frame_count;
  }
  *start = s;
  *end = e;
}

// tfMode 2 is the VST bilateral filter, 3 the HQ filter, anything else the guided NLM filter.
enum class TemporalMode { bilateral, nlm, hq };

TemporalMode temporal_mode_of(int tf_mode) {
  if (tf_mode == 2) return TemporalMode::bilateral;
  return tf_mode == 3 ? TemporalMode::hq : TemporalMode::nlm;
}

const char* mode_name(TemporalMode mode) {
  switch (mode) {
    case TemporalMode::bilateral: return "VST+Bilateral";
    case TemporalMode::hq: return "HQ";
    default: return "guided-NLM";
  }
}

const char* mode_tag(TemporalMode mode) {
  switch (mode) {
    case TemporalMode::bilateral: return "BL";
    case TemporalMode::hq: return "HQ";
    default: return "NLM";
  }
}

struct Slot {
  uint16_t* raw = nullptr;
  uint16_t* denoised = nullptr;
  std::vector<uint16_t> raw_plane;
  std::vector<uint16_t> denoised_plane;
  bool plane_valid = false;
  bool frame_valid = false;
};

struct FlowJob {
  std::array<const uint16_t*, kMaxWindow> planes{};
  int count = 0;
  int centre = 0;
  FlowSet* set = nullptr;
};

class Pipeline {
 public:
  Pipeline(ClipReader& clip, const char* input, const char* output, const DenoiseParams& params,
           ProgressCallback progress, void* context)
      : clip_(clip), input_(input), output_(output), params_(params), progress_(progress), context_(context) {}
  // Also the path out of a failed allocation: workers joined, writer finalised.
  ~Pipeline() {
    stop_workers();
    fixed_pattern_release(&fixed_pattern_);
    (void)output_close(&output_state_);
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  int run();

 private:
  // Set-up (A.5): ring, planes, flow sets, output buffers.
  bool allocate();
  // Reads the next frame of the range into slot and prepares it; false on a failed read.
  bool read_into(int slot);
  int slot_at(int position) const { return (ring_start_ + position) % (win_ + 1); }
  // Centre position of output frame k in a window of `loaded` frames.
  int centre_of(int k, int loaded) const;
  // The planes of the next window (after the pending read-ahead) for its flow job.
  void next_plane_list(int centre, FlowJob& job) const;
  void filter_frame(int centre, FlowSet& set, uint16_t* out);
  void guided_pass(int centre, FlowSet& set, uint16_t* out);
  void finish_frame(int centre, FlowSet& set, const uint16_t* out);
  bool call_progress(int done);
  void read_ahead(int k);
  void advance_window();
  void next_flow(int k);
  void store_denoised_plane(int centre, const uint16_t* out);
  void frame_loop();
  void write_single_frame();
  bool cache_used() const { return switches_.cache_mode && mode_ != TemporalMode::hq; }
  int flow_radius() const { return mode_ == TemporalMode::hq ? kMaxWindow : kComputedFlowRadius; }
  // The CNN post-filter on a finished frame, when asked for and its weights are found.
  void cnn_pass(uint16_t* frame);

  // Workers and hand-offs.
  void start_workers();
  void stop_workers();
  void flow_worker();
  void encode_worker();
  void start_flow(const FlowJob& job);
  int wait_flow();
  int wait_encode_idle();
  void start_encode(int buffer, int k);
  void set_result(int code);

  ClipReader& clip_;
  const char* input_;
  const char* output_;
  const DenoiseParams& params_;
  ProgressCallback progress_;
  void* context_;

  JobSettings settings_{};
  NlmShape nlm_shape_{};
  TemporalMode mode_ = TemporalMode::bilateral;
  OutputState output_state_;
  FixedPatternCorrection fixed_pattern_;
  int s_ = 0, e_ = 0, r_ = 0, win_ = 1, half_ = 0;
  int width_ = 0, height_ = 0, pw_ = 0, ph_ = 0;
  size_t samples_ = 0, plane_samples_ = 0;
  std::vector<Slot> slots_;
  // The window of the frame being processed, and the window of the next frame: a frame read
  // ahead goes into the slot outside the current window and joins at the next frame.
  int ring_start_ = 0, loaded_ = 0, next_ring_start_ = 0, next_loaded_ = 0, next_index_ = 0;
  float smooth_ = initial_smoothed_motion;
  FrameSwitches switches_ = frame_switches(initial_smoothed_motion);
  std::array<FlowSet, 2> flow_sets_;
  std::array<std::vector<uint16_t>, 2> out_;
  std::vector<uint16_t> bootstrap_plane_;

  std::mutex mutex_;
  std::condition_variable flow_cv_, encode_cv_, caller_cv_;
  bool flow_request_ = false, flow_done_ = false, encode_request_ = false, encode_idle_ = true, stop_ = false;
  int result_ = 0;
  FlowJob flow_job_;
  EncodeJob encode_job_;
  double flow_seconds_ = 0, encode_seconds_ = 0;
  std::thread flow_thread_, encode_thread_;
};

bool Pipeline::allocate() {
  try {
    tf_ring_init(win_ + 1, width_, height_);
    slots_.resize(size_t(win_ + 1));
    for (int i = 0; i <= win_; ++i) {
      Slot& slot = slots_[size_t(i)];
      slot.raw = tf_frame_slot(i);
      slot.denoised = tf_denoised_slot(i);
      if (!slot.raw || !slot.denoised) return false;
      slot.raw_plane.assign(plane_samples_, 0);
      slot.denoised_plane.assign(plane_samples_, 0);
    }
    for (auto& set : flow_sets_) set.allocate(plane_samples_);
    for (auto& buffer : out_) buffer.assign(samples_, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool Pipeline::read_into(int slot_index) {
  Slot& slot = slots_[size_t(slot_index)];
  StageTimes& times = stage_times();
  const auto start = Clock::now();
  if (clip_read_frame(&clip_, slot.raw) != 0) return false;
  const double decode = seconds_since(start);
  ++next_index_;
  slot.plane_valid = false;
  slot.frame_valid = false;
  if (next_index_ == s_ + 1) dump_first_frame(slot.raw, samples_);  // the first frame of the range
  const auto prep = Clock::now();
  fixed_pattern_apply(fixed_pattern_, slot.raw, width_, height_);
  green_plane(slot.raw, width_, height_, slot.raw_plane.data());
  bilateral_prefilter(slot.raw_plane.data(), pw_, ph_, settings_.noise_sigma);
  times.decode += decode;
  times.preproc += seconds_since(prep);
  times.frame_io += seconds_since(start);
  return true;
}

int Pipeline::centre_of(int k, int loaded) const {
  int centre = k < half_ ? k : (k < r_ - half_ ? half_ : k + win_ - r_);
  return std::clamp(centre, 0, std::max(loaded - 1, 0));
}

void Pipeline::next_plane_list(int centre, FlowJob& job) const {
  job.count = next_loaded_;
  job.centre = centre;
  for (int p = 0; p < next_loaded_; ++p) {
    const Slot& slot = slots_[size_t((next_ring_start_ + p) % (win_ + 1))];
    const bool denoised = p < centre && slot.plane_valid;
    job.planes[size_t(p)] = denoised ? slot.denoised_plane.data() : slot.raw_plane.data();
  }
}

void Pipeline::filter_frame(int centre, FlowSet& set, uint16_t* out) {
  std::array<int, kMaxWindow> slot_of{}, use_denoised{};
  std::array<const uint16_t*, kMaxWindow> frames{};
  for (int p = 0; p < loaded_; ++p) {
    const int slot = slot_at(p);
    const Slot& s = slots_[size_t(slot)];
    // The HQ filter weighs neighbours by their noise model, so it takes raw frames only.
    const bool cached = cache_used() && p < centre && s.frame_valid;
    slot_of[size_t(p)] = slot;
    use_denoised[size_t(p)] = cached;
    frames[size_t(p)] = cached ? s.denoised : s.raw;
  }
  const auto start = Clock::now();
  if (mode_ == TemporalMode::hq) {
    const HqNoiseModel noise{settings_.noise.black_level, settings_.noise.shot_gain, settings_.noise.read_noise};
    hq_filter(out, frames.data(), set.fx.data(), set.fy.data(), loaded_, centre, width_, height_, noise,
              settings_.strength / kDefaultStrength);
  } else if (mode_ == TemporalMode::bilateral) {
    tf_filter(out, slot_of.data(), use_denoised.data(), set.fx.data(), set.fy.data(), loaded_, centre, width_,
              height_, settings_.noise_sigma, settings_.noise.black_level, settings_.noise.shot_gain,
              settings_.noise.read_noise, switches_.neighbour_limit);
  } else {
    nlm_filter(out, frames.data(), set.fx.data(), set.fy.data(), loaded_, centre, width_, height_,
               settings_.strength, settings_.noise_sigma, &nlm_shape_);
  }
  stage_times().temporal_filter += seconds_since(start);
}

void Pipeline::guided_pass(int centre, FlowSet& set, uint16_t* out) {
  green_plane(out, width_, height_, bootstrap_plane_.data());
  set.clear();
  const auto start = Clock::now();
  for (int p = 0; p < loaded_; ++p) {
    if (p == centre) continue;
    const Slot& slot = slots_[size_t(slot_at(p))];
    const uint16_t* plane = p < centre && slot.plane_valid ? slot.denoised_plane.data() : slot.raw_plane.data();
    float* fx = set.x_storage(p);
    float* fy = set.y_storage(p);
    if (compute_flow(bootstrap_plane_.data(), &plane, 1, pw_, ph_, &fx, &fy) == 0) {
      set.fx[size_t(p)] = fx;
      set.fy[size_t(p)] = fy;
    }
  }
  stage_times().optical_flow += seconds_since(start);
  filter_frame(centre, set, out);
  Slot& slot = slots_[size_t(slot_at(centre))];
  green_plane(out, width_, height_, slot.denoised_plane.data());
}

void Pipeline::finish_frame(int centre, FlowSet& set, const uint16_t* out) {
  Slot& slot = slots_[size_t(slot_at(centre))];
  std::copy(out, out + samples_, slot.denoised);
  slot.frame_valid = true;
  set.clear();
  ++stage_times().frames;
}

bool Pipeline::call_progress(int done) {
  if (progress_ && progress_(done, r_, context_) != 0) {
    set_result(engine_cancelled);
    return false;
  }
  return true;
}

void Pipeline::set_result(int code) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (result_ == 0) result_ = code;
}

void Pipeline::start_workers() {
  flow_thread_ = std::thread([this] { flow_worker(); });
  encode_thread_ = std::thread([this] { encode_worker(); });
}

void Pipeline::stop_workers() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  flow_cv_.notify_all();
  encode_cv_.notify_all();
  if (flow_thread_.joinable()) flow_thread_.join();
  if (encode_thread_.joinable()) encode_thread_.join();
}

void Pipeline::flow_worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    flow_cv_.wait(lock, [this] { return flow_request_ || stop_; });
    if (stop_) return;
    flow_request_ = false;
    const FlowJob job = flow_job_;
    lock.unlock();
    const auto start = Clock::now();
    int rc = -1;
    try {
      rc = compute_window_flow(job.planes.data(), job.count, job.centre, pw_, ph_, flow_radius(), *job.set);
    } catch (const std::bad_alloc&) {
      base::diag("denoise_core: out of memory in the flow worker\n");
    }
    const double seconds = seconds_since(start);
    lock.lock();
    flow_seconds_ += seconds;
    flow_done_ = true;
    if (rc != 0 && result_ == 0) result_ = engine_memory_error;
    caller_cv_.notify_all();
  }
}

void Pipeline::encode_worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    encode_cv_.wait(lock, [this] { return encode_request_ || stop_; });
    if (!encode_request_) return;  // a frame handed over before the stop is still written
    encode_request_ = false;
    const EncodeJob job = encode_job_;
    lock.unlock();
    const auto start = Clock::now();
    int rc = -1;
    try {
      rc = output_write_frame(&output_state_, &job);
    } catch (const std::bad_alloc&) {
      base::diag("denoise_core: out of memory in the encode worker\n");
    }
    const double seconds = seconds_since(start);
    lock.lock();
    encode_seconds_ += seconds;
    encode_idle_ = true;
    if (rc != 0 && result_ == 0) result_ = engine_encode_error;
    caller_cv_.notify_all();
  }
}

void Pipeline::start_flow(const FlowJob& job) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    flow_job_ = job;
    flow_done_ = false;
    flow_request_ = true;
  }
  flow_cv_.notify_one();
}

int Pipeline::wait_flow() {
  std::unique_lock<std::mutex> lock(mutex_);
  caller_cv_.wait(lock, [this] { return flow_done_ || result_ != 0; });
  return result_;
}

int Pipeline::wait_encode_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  caller_cv_.wait(lock, [this] { return encode_idle_ || result_ != 0; });
  return result_;
}

void Pipeline::start_encode(int buffer, int k) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    encode_job_ = EncodeJob{out_[size_t(buffer)].data(), dng_frame_name(&output_state_, s_ + k)};
    encode_idle_ = false;
    encode_request_ = true;
  }
  encode_cv_.notify_one();
}

int Pipeline::run() {
  const int n = clip_.frame_count;
  width_ = clip_.width;
  height_ = clip_.height;
  pw_ = width_ / 2;
  ph_ = height_ / 2;
  samples_ = size_t(width_) * size_t(height_);
  plane_samples_ = size_t(pw_) * size_t(ph_);
  frame_range(params_, n, &s_, &e_);
  r_ = e_ - s_;
  if (s_ > 0 || e_ < n) base::diag("denoise_core: trim range [%d, %d) — %d of %d frames\n", s_, e_, r_, n);

  const int opened = output_open(&output_state_, input_, output_, &clip_, &params_);
  if (opened != 0) return opened;  // the writer is finalised when the pipeline is destroyed
  settings_ = derive_job_settings(params_, gather_clip_facts(input_, params_));
  nlm_shape_ = job_nlm_shape(settings_);
  mode_ = temporal_mode_of(params_.tfMode);
  win_ = std::min({settings_.window, r_, kMaxWindow});
  half_ = win_ / 2;
  if (r_ <= 0 || !allocate()) return r_ <= 0 ? engine_input_error : engine_memory_error;

  fixed_pattern_open(&fixed_pattern_, params_, input_, width_, height_, FixedPatternReport::job);
  // Skip to the start of the range.
  if (s_ > 0) {
    std::vector<uint16_t> scratch;
    try {
      scratch.resize(samples_);
    } catch (const std::bad_alloc&) {
      base::diag("denoise_core: failed to allocate skip buffer (%d bytes)\n", int(samples_ * 2));
      return engine_memory_error;
    }
    for (int i = 0; i < s_; ++i) (void)clip_read_frame(&clip_, scratch.data());
    base::diag("denoise_core: skipped %d frames to trim start\n", s_);
  }
  next_index_ = s_;
  ring_start_ = 0;
  loaded_ = 0;
  while (loaded_ < win_ && read_into(loaded_)) ++loaded_;
  next_loaded_ = loaded_;
  next_ring_start_ = ring_start_;
  base::diag("denoise_core: loaded %d/%d frames into initial window (GPU: %s)\n", loaded_, win_,
             gpu_available() ? "Metal" : "CPU");
  if (loaded_ == 0) {
    base::diag("denoise_core: failed to read any frames — aborting\n");
    return engine_input_error;
  }
  resolve_noise_sigma(settings_, slots_[0].raw, width_, height_);
  const CnnSchedule schedule = report_job_settings(settings_, win_, params_, cnn_available());
  const auto wall_start = Clock::now();
  bootstrap_plane_.assign(plane_samples_, 0);
  base::diag("denoise_core: bootstrap flow ENABLED (motion=%.1f px)\n", double(params_.motionAvg));
  start_workers();
  if (params_.useCNN) {
    if (cnn_available()) {
      base::diag("CNN: MPS postfilter ACTIVE (blend=%.2f, 2pass=%d) — 4-stage pipeline\n", double(schedule.blend),
                 schedule.passes == 2 ? 1 : 0);
    } else {
      base::diag("CNN: NO postfilter available! mps=%d coreml=%d\n", 0, 0);
    }
  }
  frame_loop();
  // L: the last frame, then the workers, the summary and the writer.
  if (r_ > 1 && wait_encode_idle() == 0) {
    cnn_pass(out_[size_t((r_ - 1) % 2)].data());
    const auto start = Clock::now();
    const EncodeJob last{out_[size_t((r_ - 1) % 2)].data(), dng_frame_name(&output_state_, s_ + r_ - 1)};
    if (output_write_frame(&output_state_, &last) != 0) set_result(engine_encode_error);
    stage_times().encode_write += seconds_since(start);
  }
  stop_workers();
  if (output_close(&output_state_) != 0) set_result(engine_encode_error);
  stage_times().optical_flow += flow_seconds_;
  stage_times().encode_write += encode_seconds_;
  if (progress_) progress_(r_, r_, context_);
  if (stage_times().frames > 0) print_timing_summary(seconds_since(wall_start));
  return result_;
}

void Pipeline::read_ahead(int k) {
  if (k < half_ || next_index_ >= e_) return;
  const bool read = read_into((ring_start_ + win_) % (win_ + 1));
  next_ring_start_ = (ring_start_ + 1) % (win_ + 1);
  if (!read) next_loaded_ = std::max(loaded_ - 1, 1);
}

void Pipeline::advance_window() {
  ring_start_ = next_ring_start_;
  loaded_ = next_loaded_;
}

void Pipeline::next_flow(int k) {
  FlowJob job;
  next_plane_list(centre_of(k, next_loaded_), job);
  job.set = &flow_sets_[size_t(k % 2)];
  start_flow(job);
}

void Pipeline::store_denoised_plane(int centre, const uint16_t* out) {
  Slot& slot = slots_[size_t(slot_at(centre))];
  green_plane(out, width_, height_, slot.denoised_plane.data());
  slot.plane_valid = true;
}

void Pipeline::frame_loop() {
  const bool bilateral = mode_ == TemporalMode::bilateral, guided_mode = mode_ == TemporalMode::nlm;
  // F: frame 0 on the caller's thread; every neighbour is a later frame.
  if (!call_progress(0)) return;
  {
    FlowSet& set = flow_sets_[0];
    FlowJob job;
    next_plane_list(0, job);  // before any read-ahead the next window is the current one
    const auto start = Clock::now();
    if (compute_window_flow(job.planes.data(), job.count, 0, pw_, ph_, flow_radius(), set) != 0)
      set_result(engine_memory_error);
    stage_times().optical_flow += seconds_since(start);
    uint16_t* out = out_[0].data();
    filter_frame(0, set, out);
    store_denoised_plane(0, out);
    if (guided_mode) guided_pass(0, set, out);
    finish_frame(0, set, out);
    base::diag("denoise_core: frame 0 (ramp-up, %s)\n", mode_name(mode_));
    if (r_ == 1) {
      write_single_frame();
      return;
    }
    read_ahead(0);
    next_flow(1);
    advance_window();
  }
  // G: frames 1 ... R - 1.
  for (int k = 1; k < r_; ++k) {
    if (!call_progress(k)) return;
    if (wait_encode_idle() != 0) return;
    cnn_pass(out_[size_t((k - 1) % 2)].data());
    start_encode((k - 1) % 2, k - 1);
    read_ahead(k);
    if (wait_flow() != 0) return;
    FlowSet& set = flow_sets_[size_t(k % 2)];
    const int centre = centre_of(k, loaded_);
    float mean_flow = 0;
    const float cw = motion_statistics(set.fx.data(), set.fy.data(), loaded_, centre, pw_, ph_, &mean_flow);
    smooth_ = update_smoothed_motion(smooth_, mean_flow);
    switches_ = frame_switches(smooth_);
    uint16_t* out = out_[size_t(k % 2)].data();
    // The next window's plane list does not depend on this frame's result, so its flow can run
    // while the filter does.
    const bool flow_first = bilateral && k < r_ - 1;
    if (flow_first) next_flow(k + 1);
    filter_frame(centre, set, out);
    store_denoised_plane(centre, out);
    const bool guided = guided_mode && switches_.guided_pass;
    if (guided) guided_pass(centre, set, out);
    const bool cached = cache_used();
    finish_frame(centre, set, out);
    base::diag("denoise_core: frame %d (%s cw=%.2f flow=%.1fpx smooth=%.2fpx%s%s)\n", k, mode_tag(mode_),
               double(cw), double(mean_flow), double(smooth_), cached ? " +cache" : "", guided ? " +guided" : "");
    if (!flow_first && k < r_ - 1) next_flow(k + 1);
    advance_window();
  }
}

void Pipeline::cnn_pass(uint16_t* frame) {
  // A refused model has said so once; the rest of the job goes without it.
  if (!params_.useCNN || !cnn_available() || dncnn_refused()) return;
  const auto start = Clock::now();
  if (dncnn_apply(frame, width_, height_, kCnnStrength) != 0 && !dncnn_refused()) {
    base::diag("denoise_core: CNN post-filter failed; frame written without it\n");
  }
  stage_times().cnn += seconds_since(start);
}

void Pipeline::write_single_frame() {
  if (settings_.spatial_strength > 0) {
    const auto spatial = Clock::now();
    wavelet_denoise(out_[0].data(), width_, height_, settings_.noise_sigma, settings_.spatial_strength);
    stage_times().spatial += seconds_since(spatial);
  }
  cnn_pass(out_[0].data());
  const auto start = Clock::now();
  const EncodeJob job{out_[0].data(), dng_frame_name(&output_state_, s_)};
  if (output_write_frame(&output_state_, &job) != 0) set_result(engine_encode_error);
  stage_times().encode_write += seconds_since(start);
}

}  // namespace

int denoise_core(ClipReader& clip, const char* input, const char* output, const DenoiseParams& params,
                 ProgressCallback progress, void* context) {
  try {
    Pipeline pipeline(clip, input, output, params, progress, context);
    return pipeline.run();
  } catch (const std::bad_alloc&) {
    base::diag("denoise_core: out of memory\n");
    return engine_memory_error;
  }
}

}  // namespace engine_internal
