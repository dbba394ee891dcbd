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
#include <string>
#include <thread>
#include <vector>

#include "base/diag.h"
#include "engine/fixed_pattern.h"
#include "engine/job_memory.h"
#include "engine/job_settings.h"
#include "engine/noise_model.h"
#include "engine/output.h"
#include "engine/stage_times.h"
#include "engine/temporal_dispatch.h"
#include "engine/temporal_filters.h"
#include "engine/window_flow.h"
#include "filters/dncnn.h"
#include "filters/flow.h"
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
  // capture: null for a job; otherwise the frame to stop at, and no writer.
  Pipeline(ClipReader& clip, const char* input, const char* output, const DenoiseParams& params,
           ProgressCallback progress, void* context, FrameCapture* capture)
      : clip_(clip),
        input_(input),
        output_(output),
        params_(params),
        progress_(progress),
        context_(context),
        capture_(capture) {}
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
  // Skips to the range start and reads its first readable frame into first_frame_, before the
  // ring exists: 0, or the result of a job that cannot start (its lines printed).
  int read_first_frame();
  // Reads the next readable frame of the range into slot and prepares it; false when the
  // range has no more.
  bool read_into(int slot);
  // The preparation of a frame just read into slot, decode seconds spent reading it.
  void prepare(int slot, double decode);
  // A frame that cannot be read: reported, then left out (skipBadFrames, when the reader can
  // move past it: true) or the range ends before it (false).
  bool drop_unreadable_frame();
  void report_unreadable_frames();
  // Absolute clip index of output frame k.
  int frame_number(int k) const { return frame_numbers_[size_t(k)]; }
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
  bool cache_used() const { return switches_.cache_mode && filter_->reads_denoised; }
  int flow_radius() const { return filter_->flow_radius; }
  // The CNN post-filter on a finished frame, when asked for and its weights are found.
  // The CNN post-filter of a finished frame; false when the job must stop before writing it.
  bool cnn_pass(uint16_t* frame);
  // Whether output frame k (at window position centre) is the frame to capture; if so it is
  // copied out.
  bool capture_frame(int k, int centre, const uint16_t* out);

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
  FrameCapture* capture_;
  bool captured_ = false;

  JobSettings settings_{};
  NlmShape nlm_shape_{};
  TemporalScratch filter_scratch_;  // the filters' scratch, reused frame after frame
  const TemporalFilter* filter_ = &temporal_filter_for(0);
  OutputState output_state_;
  FixedPatternCorrection fixed_pattern_;
  int s_ = 0, e_ = 0, r_ = 0, win_ = 1, half_ = 0;
  int width_ = 0, height_ = 0, pw_ = 0, ph_ = 0;
  size_t samples_ = 0, plane_samples_ = 0;
  std::vector<Slot> slots_;
  // The window of the frame being processed, and the window of the next frame: a frame read
  // ahead goes into the slot outside the current window and joins at the next frame.
  int ring_start_ = 0, loaded_ = 0, next_ring_start_ = 0, next_index_ = 0;
  std::vector<int> frame_numbers_;  // per output frame, the clip index it was read from
  std::vector<int> bad_frames_;     // clip indices that could not be read
  float smooth_ = initial_smoothed_motion;
  FrameSwitches switches_ = frame_switches(initial_smoothed_motion);
  std::array<FlowSet, 2> flow_sets_;
  // The flow back-ends' scratch: the window flows (frame 0 here, then the flow worker, one at
  // a time) and the caller's guided passes.
  FlowScratch flow_scratch_, guided_scratch_;
  std::array<std::vector<uint16_t>, 2> out_;
  std::vector<uint16_t> bootstrap_plane_;
  // The range's first frame, read before the ring is sized; moved into slot 0.
  std::vector<uint16_t> first_frame_;
  double first_decode_ = 0;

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
    for (auto& set : flow_sets_) set.allocate(plane_samples_, win_);
    for (auto& buffer : out_) buffer.assign(samples_, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int Pipeline::read_first_frame() {
  try {
    first_frame_.resize(samples_);
  } catch (const std::bad_alloc&) {
    if (s_ > 0)
      base::diag("denoise_core: failed to allocate skip buffer (%d bytes)\n", int(samples_ * 2));
    else
      base::diag("denoise_core: cannot allocate the first frame (%zu bytes)\n", samples_ * 2);
    return engine_memory_error;
  }
  if (s_ > 0) {
    // A frame before the range that cannot be read is passed over, not read again as the next.
    for (int i = 0; i < s_; ++i) {
      if (clip_read_frame(&clip_, first_frame_.data()) != 0) (void)clip_skip_frame(&clip_);
    }
    base::diag("denoise_core: skipped %d frames to trim start\n", s_);
  }
  next_index_ = s_;
  frame_numbers_.reserve(size_t(r_));
  while (next_index_ < e_) {
    const auto start = Clock::now();
    if (clip_read_frame(&clip_, first_frame_.data()) == 0) {
      first_decode_ = seconds_since(start);
      return engine_ok;
    }
    if (!drop_unreadable_frame()) break;
  }
  base::diag("denoise_core: loaded %d/%d frames into initial window (GPU: %s)\n", 0, win_,
             gpu_available() ? "Metal" : "CPU");
  base::diag("denoise_core: failed to read any frames — aborting\n");
  return engine_input_error;
}

bool Pipeline::read_into(int slot_index) {
  while (next_index_ < e_) {
    const auto start = Clock::now();
    if (clip_read_frame(&clip_, slots_[size_t(slot_index)].raw) == 0) {
      prepare(slot_index, seconds_since(start));
      return true;
    }
    if (!drop_unreadable_frame()) return false;
  }
  return false;
}

void Pipeline::prepare(int slot_index, double decode) {
  Slot& slot = slots_[size_t(slot_index)];
  StageTimes& times = stage_times();
  frame_numbers_.push_back(next_index_);
  ++next_index_;
  slot.plane_valid = false;
  slot.frame_valid = false;
  if (!capture_ && next_index_ == s_ + 1) dump_first_frame(slot.raw, samples_);  // the first frame of the range
  const auto prep = Clock::now();
  fixed_pattern_apply(fixed_pattern_, slot.raw, width_, height_);
  green_plane(slot.raw, width_, height_, slot.raw_plane.data());
  bilateral_prefilter(slot.raw_plane.data(), pw_, ph_, settings_.noise_sigma);
  const double preproc = seconds_since(prep);
  times.decode += decode;
  times.preproc += preproc;
  times.frame_io += decode + preproc;
}

// The frames of the range are then the readable ones: the window holds only real frames of
// the clip, and the output frame count R follows. The job fails at its end either way.
bool Pipeline::drop_unreadable_frame() {
  const int bad = next_index_;
  bad_frames_.push_back(bad);
  if (params_.skipBadFrames && clip_skip_frame(&clip_) == 0) {
    base::diag("denoise_core: frame %d cannot be read — left out, reading goes on\n", bad);
    ++next_index_;
    --r_;
    return true;
  }
  base::diag("denoise_core: frame %d cannot be read — the output ends before it\n", bad);
  r_ -= e_ - bad;
  e_ = bad;
  return false;
}

// After the output is closed: the line a front end shows, and the job's result.
void Pipeline::report_unreadable_frames() {
  if (bad_frames_.empty()) return;
  std::string list;
  for (const int frame : bad_frames_) list += (list.empty() ? "" : ", ") + std::to_string(frame);
  const char* what = bad_frames_.size() == 1 ? "frame" : "frames";
  if (params_.skipBadFrames) {
    base::diag("denoise_core: %s %s cannot be read and %s not in the output; %d frames written\n", what, list.c_str(),
               bad_frames_.size() == 1 ? "is" : "are", std::max(r_, 0));
  } else {
    base::diag("denoise_core: %s %s cannot be read; the output holds the %d frames before it\n", what, list.c_str(),
               std::max(r_, 0));
  }
  set_result(engine_input_error);
}

int Pipeline::centre_of(int k, int loaded) const {
  int centre = k < half_ ? k : (k < r_ - half_ ? half_ : k + win_ - r_);
  return std::clamp(centre, 0, std::max(loaded - 1, 0));
}

void Pipeline::next_plane_list(int centre, FlowJob& job) const {
  job.count = loaded_;
  job.centre = centre;
  for (int p = 0; p < loaded_; ++p) {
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
    const bool cached = cache_used() && p < centre && s.frame_valid;
    slot_of[size_t(p)] = slot;
    use_denoised[size_t(p)] = cached;
    frames[size_t(p)] = cached ? s.denoised : s.raw;
  }
  const TemporalWindow window{frames.data(), set.fx.data(), set.fy.data(), loaded_, centre, width_, height_};
  const TemporalJob job{.noise = settings_.noise,
                        .white_level = settings_.white_level,
                        .strength = settings_.strength,
                        .noise_sigma = settings_.noise_sigma,
                        .nlm_shape = nlm_shape_,
                        .neighbour_limit = switches_.neighbour_limit,
                        .slot_of = slot_of.data(),
                        .use_denoised = use_denoised.data(),
                        .scratch = &filter_scratch_};
  const auto start = Clock::now();
  filter_->run(out, window, job);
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
    if (compute_flow(guided_scratch_, bootstrap_plane_.data(), &plane, 1, pw_, ph_, &fx, &fy) == 0) {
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
  if (result_ != 0) return;
  result_ = code;
  if (code != engine_cancelled) note_failure(last_job_report());  // the failing module has just said why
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
      rc = compute_window_flow(flow_scratch_, job.planes.data(), job.count, job.centre, pw_, ph_, flow_radius(),
                               *job.set);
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
    encode_job_ = EncodeJob{out_[size_t(buffer)].data(), dng_frame_name(&output_state_, frame_number(k))};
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

  JobReport& report = last_job_report();

  // What the user named must be there before the output is touched: a failed job leaves an
  // existing output as it was.
  if (capture_) {
    if (capture_->frame < s_ || capture_->frame >= e_) return engine_input_error;
  } else {
    const int allowed = output_check(input_, output_, &clip_, &params_);
    if (allowed != 0) return allowed;
  }
  if (r_ <= 0) return engine_input_error;
  // Before any buffer of the clip's size exists: a job that cannot fit is refused with figures
  // rather than growing into the system's limits.
  if (!job_memory_fits(params_, std::min({job_window(params_), r_, kMaxWindow}), width_, height_)) {
    return engine_memory_error;
  }
  if (fixed_pattern_open(&fixed_pattern_, params_, input_, width_, height_,
                         capture_ ? FixedPatternReport::quiet : FixedPatternReport::job) != 0) {
    return engine_input_error;
  }
  if (params_.useCNN && !cnn_available()) {
    base::diag("CNN: the post-filter weights %s cannot be loaded — job stopped\n", dncnn::kWeightsFileName);
    return engine_input_error;
  }
  if (params_.useCNN && dncnn_refused()) {
    base::diag("CNN: the post-filter model was refused earlier in this process — job stopped\n");
    return engine_input_error;
  }
  if (!capture_) {
    const int opened = output_open(&output_state_, input_, output_, &clip_, &params_);
    if (opened != 0) return opened;  // the writer is finalised when the pipeline is destroyed
  }
  DenoiseParams measured = params_;
  if (capture_) {
    measured.startFrame = capture_->job_start;
    measured.endFrame = capture_->job_end;
  }
  settings_ = derive_job_settings(params_, gather_clip_facts(input_, measured));
  nlm_shape_ = job_nlm_shape(settings_);
  filter_ = &temporal_filter_for(params_.tfMode);
  win_ = std::min({settings_.window, r_, kMaxWindow});
  half_ = win_ / 2;
  report.windowSize = win_;
  report.tfMode = params_.tfMode;
  report.noiseSource = int32_t(settings_.noise_source);
  report.noiseBlackLevel = settings_.noise.black_level;
  report.noiseShotGain = settings_.noise.shot_gain;
  report.noiseReadNoise = settings_.noise.read_noise;
  // The first frame is decoded before the ring is sized: a clip whose frames cannot be read
  // fails here, holding one frame.
  if (const int first = read_first_frame(); first != engine_ok) return first;
  if (!allocate()) {
    report_job_memory_failure(params_, win_, width_, height_);
    return engine_memory_error;
  }
  ring_start_ = 0;
  std::copy(first_frame_.begin(), first_frame_.end(), slots_[0].raw);
  first_frame_ = {};
  prepare(0, first_decode_);
  loaded_ = 1;
  while (loaded_ < win_ && read_into(loaded_)) ++loaded_;
  if (r_ < win_) {  // frames that cannot be read made the range shorter than the window
    win_ = std::max(r_, 1);
    half_ = win_ / 2;
    report.windowSize = win_;
  }
  next_ring_start_ = ring_start_;
  base::diag("denoise_core: loaded %d/%d frames into initial window (GPU: %s)\n", loaded_, win_,
             gpu_available() ? "Metal" : "CPU");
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
  if (!capture_ && r_ > 1 && wait_encode_idle() == 0 && cnn_pass(out_[size_t((r_ - 1) % 2)].data())) {
    const auto start = Clock::now();
    const EncodeJob last{out_[size_t((r_ - 1) % 2)].data(), dng_frame_name(&output_state_, frame_number(r_ - 1))};
    if (output_write_frame(&output_state_, &last) != 0) set_result(engine_encode_error);
    stage_times().encode_write += seconds_since(start);
  }
  stop_workers();
  if (output_close(&output_state_) != 0) set_result(engine_encode_error);
  // Once frames of this clip are in the folder the old clip is broken anyway, and a reader
  // would take both for one sequence: the old frames go, also after a cancel or a failure.
  if (params_.overwriteOutput && output_remove_old_frames(&output_state_, input_) != 0) {
    set_result(engine_encode_error);
  }
  report_unreadable_frames();
  if (result_ == 0) report.frames = r_;
  stage_times().optical_flow += flow_seconds_;
  stage_times().encode_write += encode_seconds_;
  if (progress_) progress_(r_, r_, context_);
  if (capture_) {
    stage_times() = StageTimes{};  // a capture is not a job: no summary, nothing carried into the next one
    return result_ != 0 ? result_ : (captured_ ? engine_ok : engine_input_error);
  }
  if (stage_times().frames > 0) print_timing_summary(seconds_since(wall_start));
  return result_;
}

void Pipeline::read_ahead(int k) {
  if (k < half_ || next_index_ >= e_) return;
  // Without a frame the window stays where it is, as at the end of the range.
  if (!read_into((ring_start_ + win_) % (win_ + 1))) return;
  next_ring_start_ = (ring_start_ + 1) % (win_ + 1);
}

void Pipeline::advance_window() { ring_start_ = next_ring_start_; }

void Pipeline::next_flow(int k) {
  FlowJob job;
  next_plane_list(centre_of(k, loaded_), job);
  job.set = &flow_sets_[size_t(k % 2)];
  start_flow(job);
}

void Pipeline::store_denoised_plane(int centre, const uint16_t* out) {
  Slot& slot = slots_[size_t(slot_at(centre))];
  green_plane(out, width_, height_, slot.denoised_plane.data());
  slot.plane_valid = true;
}

void Pipeline::frame_loop() {
  // F: frame 0 on the caller's thread; every neighbour is a later frame.
  if (!call_progress(0)) return;
  {
    FlowSet& set = flow_sets_[0];
    FlowJob job;
    next_plane_list(0, job);  // before any read-ahead the next window is the current one
    const auto start = Clock::now();
    if (compute_window_flow(flow_scratch_, job.planes.data(), job.count, 0, pw_, ph_, flow_radius(), set) != 0)
      set_result(engine_memory_error);
    stage_times().optical_flow += seconds_since(start);
    uint16_t* out = out_[0].data();
    filter_frame(0, set, out);
    store_denoised_plane(0, out);
    if (filter_->guided_pass) guided_pass(0, set, out);
    finish_frame(0, set, out);
    base::diag("denoise_core: frame 0 (ramp-up, %s)\n", filter_->name);
    if (capture_frame(0, 0, out)) return;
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
    if (!capture_) {
      if (wait_encode_idle() != 0 || !cnn_pass(out_[size_t((k - 1) % 2)].data())) return;
      start_encode((k - 1) % 2, k - 1);
    }
    // The flow worker reads the window's planes until it is done; only then may the next
    // frame be read into a slot.
    if (wait_flow() != 0) return;
    read_ahead(k);
    FlowSet& set = flow_sets_[size_t(k % 2)];
    const int centre = centre_of(k, loaded_);
    float mean_flow = 0;
    const float cw = motion_statistics(set.fx.data(), set.fy.data(), loaded_, centre, pw_, ph_, &mean_flow);
    smooth_ = update_smoothed_motion(smooth_, mean_flow);
    switches_ = frame_switches(smooth_);
    uint16_t* out = out_[size_t(k % 2)].data();
    // The next window's plane list does not depend on this frame's result, so its flow can run
    // while the filter does.
    const bool flow_first = filter_->flow_before_filter && k < r_ - 1;
    if (flow_first) next_flow(k + 1);
    filter_frame(centre, set, out);
    store_denoised_plane(centre, out);
    const bool guided = filter_->guided_pass && switches_.guided_pass;
    if (guided) guided_pass(centre, set, out);
    const bool cached = cache_used();
    finish_frame(centre, set, out);
    base::diag("denoise_core: frame %d (%s cw=%.2f flow=%.1fpx smooth=%.2fpx%s%s)\n", k, filter_->tag, double(cw),
               double(mean_flow), double(smooth_), cached ? " +cache" : "", guided ? " +guided" : "");
    if (capture_frame(k, centre, out)) return;
    if (!flow_first && k < r_ - 1) next_flow(k + 1);
    advance_window();
  }
}

bool Pipeline::cnn_pass(uint16_t* frame) {
  if (!params_.useCNN) return true;
  const auto start = Clock::now();
  const int result = job_cnn_pass(params_, frame, width_, height_);
  stage_times().cnn += seconds_since(start);
  if (result != engine_ok) set_result(result);
  return result == engine_ok;
}

bool Pipeline::capture_frame(int k, int centre, const uint16_t* out) {
  if (!capture_ || frame_number(k) != capture_->frame) return false;
  std::copy(out, out + samples_, capture_->out);
  capture_->noise_sigma = settings_.noise_sigma;
  capture_->loaded = loaded_;
  capture_->centre = centre;
  capture_->computed_flows = 0;
  for (int p = 0; p < loaded_; ++p) capture_->computed_flows += p != centre && std::abs(p - centre) <= flow_radius();
  captured_ = true;
  return true;
}

void Pipeline::write_single_frame() {
  if (settings_.spatial_strength > 0) {
    const auto spatial = Clock::now();
    wavelet_denoise(out_[0].data(), width_, height_, settings_.noise_sigma, settings_.spatial_strength);
    stage_times().spatial += seconds_since(spatial);
  }
  if (!cnn_pass(out_[0].data())) return;
  const auto start = Clock::now();
  const EncodeJob job{out_[0].data(), dng_frame_name(&output_state_, frame_number(0))};
  if (output_write_frame(&output_state_, &job) != 0) set_result(engine_encode_error);
  stage_times().encode_write += seconds_since(start);
}

}  // namespace

int denoise_core(ClipReader& clip, const char* input, const char* output, const DenoiseParams& params,
                 ProgressCallback progress, void* context) {
  try {
    Pipeline pipeline(clip, input, output, params, progress, context, nullptr);
    return pipeline.run();
  } catch (const std::bad_alloc&) {
    base::diag("denoise_core: out of memory\n");
    return engine_memory_error;
  }
}

int denoise_capture(ClipReader& clip, const char* input, const DenoiseParams& params, FrameCapture& capture) {
  try {
    Pipeline pipeline(clip, input, nullptr, params, nullptr, nullptr, &capture);
    return pipeline.run();
  } catch (const std::bad_alloc&) {
    base::diag("denoise_core: out of memory\n");
    return engine_memory_error;
  }
}

int job_cnn_pass(const DenoiseParams& params, uint16_t* frame, int width, int height) {
  if (!params.useCNN || !cnn_available()) return engine_ok;
  // The user asked for the CNN: a model that poisons frames stops the job rather than letting
  // it deliver frames without what was asked (the refusal has said why).
  if (dncnn_refused()) return engine_input_error;
  if (dncnn_apply(frame, width, height, kCnnStrength) != 0) {
    if (dncnn_refused()) return engine_input_error;
    base::diag("denoise_core: CNN post-filter failed; the frame goes on without it\n");
  }
  return engine_ok;
}

}  // namespace engine_internal
