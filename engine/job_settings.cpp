/*
 * Turns the caller's parameters and what can be read from the clip into the settings a denoise job
 * runs with. The work is split in two: gather_clip_facts opens the clip, reads its levels and
 * measures noise, and derive_job_settings then decides from the parameters and those facts without
 * opening the clip itself. A noise sigma of zero is filled in later from a frame by
 * resolve_noise_sigma, which has to happen before report_job_settings, because that call plans the
 * CNN passes from the sigma. The last helpers smooth the measured motion and turn it into
 * switches.
 */
#include "engine/job_settings.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "base/diag.h"
#include "engine/noise_fit.h"
#include "engine/noise_model.h"
#include "engine/temporal_filters.h"
#include "formats/clip.h"

namespace {

constexpr float chroma_boost_for_warm_or_cool_wb = 1.2f;

// Zero and negative values mean "not given"; a NaN also fails the comparison and takes the
// fallback.
float positive_or(float value, float fallback) { return value > 0 ? value : fallback; }

// The temporal window a clip moving this fast (plane pixels per frame) can still align.
int motion_window_limit(float motion) {
  // The bounds are strict, so a motion of exactly 2.0 already gets 9 and exactly 5.0 gets 5.
  if (motion < 2.0f) return 15;
  if (motion < 5.0f) return 9;
  return 5;
}

int requested_window(const DenoiseParams& params) { return params.windowSize < 1 ? 15 : params.windowSize; }

// The clip's black level and, when it has one, its white level (full scale otherwise).
bool read_clip_black(const ClipReader& reader, SiteBlack& black, float* white = nullptr) {
  ClipBlackWhite levels{};
  // On failure neither black nor white is written, so the caller's initial values stand.
  if (clip_levels(&reader, &levels) != 0) return false;
  std::copy(std::begin(levels.black), std::end(levels.black), black.begin());
  if (white != nullptr && levels.white > 0.0f) *white = std::min(levels.white, 65535.0f);
  return true;
}

float read_clip_white(const char* path) {
  ClipReader reader{};
  // Full scale is the answer both when the clip cannot be opened and when it states no white
  // level.
  float white = 65535.0f;
  SiteBlack black{};
  if (clip_open(&reader, path) != 0) return white;
  (void)read_clip_black(reader, black, &white);
  clip_close(&reader);
  return white;
}

// The clip's black level, then the noise measurement: the HQ mode, which needs the model to
// hold over the whole range, measures it over frames of the job's range against the sensor's
// levels; the other modes profile frame 0 of the clip (whatever range the job processes) on its
// centre third. Both measure from the clip's black, or the default where it has none.
void measure_noise(const char* path, const DenoiseParams& params, ClipFacts& facts) {
  ClipReader reader{};
  // A clip that cannot be opened leaves the facts as they were, and derive_job_settings then falls
  // back to the default model.
  if (clip_open(&reader, path) != 0) return;
  ClipBlackWhite levels{};
  facts.clip_black_known = clip_levels(&reader, &levels) == 0;
  if (facts.clip_black_known) {
    std::copy(std::begin(levels.black), std::end(levels.black), facts.clip_black.begin());
    if (levels.white > 0.0f) facts.clip_white = std::min(levels.white, 65535.0f);
  }
  // Widened before multiplying, so large dimensions do not overflow int; a zero dimension gives 0
  // and skips both measurements.
  const size_t samples = size_t(reader.width) * size_t(reader.height);
  if (samples && noise_model_requested(params) &&
      engine_internal::temporal_filter_for(params.tfMode).fits_noise_model) {
    SensorRange sensor;
    sensor.black = facts.clip_black;
    // Without clip levels the sensor keeps its own default white and bits. The white passed here
    // is the clip's raw figure, not the one capped at 65535 in the facts.
    if (facts.clip_black_known) {
      sensor.white = levels.white;
      sensor.bits = levels.bits;
    }
    int start = 0, end = 0;
    frame_range(params, reader.frame_count, &start, &end);
    facts.hq_fit = fit_clip_noise(&reader, start, end, sensor);
  } else if (samples && noise_model_requested(params)) {
    // A failed allocation or read only skips the profile; the job goes on with the default model.
    const std::unique_ptr<uint16_t[]> frame(new (std::nothrow) uint16_t[samples]);
    if (frame && clip_read_frame(&reader, frame.get()) == 0) {
      // Kept in the facts because derive_job_settings logs the patch next to the profiled values.
      facts.profile_patch = centre_third(reader.width, reader.height);
      const PatchRect& p = facts.profile_patch;
      const float black = facts.clip_black_known ? green_black(facts.clip_black) : 0.0f;
      (void)profile_noise_patch_with_black(frame.get(), reader.width, reader.height, p.x, p.y, p.width, p.height, black,
                                           &facts.profile);
    }
  }
  clip_close(&reader);
}

// The HQ line of the log: how the model was obtained, from which frames, how confident.
void report_hq_noise(const ClipNoiseFit& measured, const NoiseModel& model) {
  const NoiseFit& f = measured.fit;
  char frames[96];
  std::snprintf(frames, sizeof frames, "%d frame%s (%d pair%s) of %d-%d", measured.frames_read,
                measured.frames_read == 1 ? "" : "s", measured.pairs, measured.pairs == 1 ? "" : "s",
                measured.first_frame, measured.last_frame);
  // Returns early because the figures below describe a fit that succeeded.
  if (!f.valid) {
    base::diag("denoise_core: HQ noise model fit failed on %s \u2014 default model\n",
               measured.frames_read ? frames : "no readable frame");
    return;
  }
  // Stays empty for a plausible fit, so the closing %s of the message adds nothing.
  char line[96] = "";
  if (!f.plausible)
    std::snprintf(line, sizeof line, "; the line's gain %.1f, read %.0f is implausible for the sensor",
                  double(f.line.shot_gain), double(f.line.read_noise));
  base::diag(
      "denoise_core: HQ noise model %s on %s, %s (%.0f %% temporal, %d bins), confidence %.2f: black %.0f, "
      "gain %.1f, read %.0f (16-bit code values)%s\n",
      f.plausible ? "measured" : "bounded", frames, noise_fit_method_name(f.method), 100.0 * double(f.temporal_share),
      f.bins, double(f.confidence), double(model.black_level), double(model.shot_gain), double(model.read_noise), line);
}

}  // namespace

// Returns 0 for a null path, a clip that does not open and a clip without levels alike, so a
// caller cannot tell these from a true black of 0.
float probe_green_black_level(const char* path) {
  ClipReader reader{};
  if (!path || clip_open(&reader, path) != 0) return 0.0f;
  SiteBlack black{};
  const bool known = read_clip_black(reader, black);
  clip_close(&reader);
  return known ? green_black(black) : 0.0f;
}

void frame_range(const DenoiseParams& params, int frame_count, int* start, int* end) {
  int s = params.startFrame < 1 ? 0 : params.startFrame;
  int e = (params.endFrame < 1 || params.endFrame > frame_count) ? frame_count : params.endFrame;
  // An empty or reversed range falls back to the whole clip. With 100 frames, start 10 and end 0
  // give 10 to 100, while start 50 and end 20 give 0 to 100.
  if (s >= e) {
    s = 0;
    e = frame_count;
  }
  *start = s;
  *end = e;
}

// For 1920x1080 this is a 640x360 patch at 640,360. The divisions round down, so a side under 3
// pixels gives an empty patch.
PatchRect centre_third(int width, int height) {
  const int w = width / 3, h = height / 3;
  return {(width - w) / 2, (height - h) / 2, w, h};
}

int job_window(const DenoiseParams& params) {
  const int window = requested_window(params);
  // Motion can only shrink the window: at 3.0 px a request of 15 becomes 9, but a request of 7
  // stays 7. A motion of 0 or less counts as unknown and leaves the request alone.
  return params.motionAvg > 0 ? std::min(window, motion_window_limit(params.motionAvg)) : window;
}

// One given value is enough to turn measuring off; derive_job_settings then fills the other two
// from the clip's black or the defaults.
bool noise_model_requested(const DenoiseParams& params) {
  return params.noiseBlackLevel <= 0 && params.noiseShotGain <= 0 && params.noiseReadNoise <= 0;
}

ClipFacts gather_clip_facts(const char* path, const DenoiseParams& params) {
  ClipFacts facts;
  if (!path) return facts;
  // The clip's black is needed whenever the caller gave none, even if another noise value was
  // given; in that case measure_noise reads the levels and measures nothing. With a black given,
  // only the white level is still wanted.
  if (noise_model_requested(params) || !(params.noiseBlackLevel > 0))
    measure_noise(path, params, facts);
  else
    facts.clip_white = read_clip_white(path);
  // The CNN is queried only when it could replace the spatial stage, the one decision
  // derive_job_settings bases on this fact.
  if (params.useCNN && params.spatialStrength > 0) facts.cnn_loaded = cnn_available();
  facts.wb_status = clip_probe_wb(path, &facts.r_over_g, &facts.b_over_g);
  return facts;
}

JobSettings derive_job_settings(const DenoiseParams& params, const ClipFacts& facts) {
  JobSettings s{};
  s.window = job_window(params);
  s.strength = positive_or(params.strength, kDefaultStrength);
  s.noise_sigma = params.noiseSigma;
  s.spatial_strength = params.spatialStrength;
  const float default_black = facts.clip_black_known ? mean_black(facts.clip_black) : default_noise_model.black_level;
  // A first choice, value by value; a successful fit or profile below replaces all three together.
  s.noise = {positive_or(params.noiseBlackLevel, default_black),
             positive_or(params.noiseShotGain, default_noise_model.shot_gain),
             positive_or(params.noiseReadNoise, default_noise_model.read_noise)};
  s.noise_source = noise_model_requested(params) ? NoiseSource::defaults : NoiseSource::given;
  s.white_level = facts.clip_white;
  if (!(params.noiseBlackLevel > 0) && facts.clip_black_known) {
    const SiteBlack& b = facts.clip_black;
    base::diag("denoise_core: clip black level %.1f (R %.0f G %.0f G %.0f B %.0f), 16-bit code values\n",
               double(default_black), double(b[0]), double(b[1]), double(b[2]), double(b[3]));
  }

  // The same test as in measure_noise, so the measurement read here is the one that was made
  // there.
  if (noise_model_requested(params) && engine_internal::temporal_filter_for(params.tfMode).fits_noise_model) {
    const NoiseFit& fit = facts.hq_fit.fit;
    if (fit.valid) {
      s.noise = fit.model;
      // An implausible but valid fit still supplies its model; only the source marks it as a
      // fallback. An invalid fit leaves the defaults in place.
      s.noise_source = fit.plausible ? NoiseSource::fitted : NoiseSource::fallback;
    }
    // Comes after the model is chosen, since the log line prints the values the job will use.
    report_hq_noise(facts.hq_fit, s.noise);
  } else if (noise_model_requested(params) && facts.profile.valid) {
    const NoisePatchResult& p = facts.profile;
    const PatchRect& r = facts.profile_patch;
    base::diag("NOISE_PROFILE: bl=%.1f sg=%.3f rn=%.1f sigma=%.1f (patch %dx%d at %d,%d)\n", double(p.blackLevel),
               double(p.shotGain), double(p.readNoise), double(p.sigma), r.width, r.height, r.x, r.y);
    s.noise = {p.blackLevel, p.shotGain, p.readNoise};
    s.noise_source = NoiseSource::profiled;
    base::diag("NOISE_PROFILE: using profiled values instead of defaults\n");
  }

  // The CNN removes the fine noise the wavelet stage would take; both together flatten
  // shadow texture.
  if (params.useCNN && s.spatial_strength > 0 && facts.cnn_loaded == 1) {
    // Depends on the CNN being reported as loaded: if it was merely requested, the spatial stage
    // keeps its strength.
    s.spatial_strength = 0;
    base::diag("denoise_core: spatial OFF (CNN active, shadow texture protection)\n");
  }

  s.chroma_boost = 1.0f;
  // A status of 0 means the ratios were read; red or blue above green is enough for the boost.
  if (facts.wb_status == 0 && (facts.r_over_g > 1.0f || facts.b_over_g > 1.0f)) {
    s.chroma_boost = chroma_boost_for_warm_or_cool_wb;
    base::diag("denoise_core: WB R/G=%.2f B/G=%.2f \u2192 chroma_boost=%.2f (sqrt scaling)\n", double(facts.r_over_g),
               double(facts.b_over_g), double(s.chroma_boost));
  }

  // Compared with the resolved request, because a windowSize of 0 stands for 15 and would hide the
  // clamp.
  if (s.window < requested_window(params)) {
    base::diag("denoise_core: motion=%.1f px \u2192 auto-clamped window %d \u2192 %d\n", double(params.motionAvg),
               requested_window(params), s.window);
  }
  return s;
}

void resolve_noise_sigma(JobSettings& settings, const uint16_t* frame, int width, int height) {
  // Only an exact 0 asks for an estimate; any other value is the caller's and is kept.
  if (settings.noise_sigma == 0.0f) settings.noise_sigma = estimate_noise_sigma(frame, width, height);
}

NlmShape job_nlm_shape(const JobSettings& settings) { return {settings.chroma_boost, 2.0f, 1.5f}; }

CnnSchedule plan_cnn_schedule(float noise_sigma, float motion) {
  const float n = noise_sigma;
  CnnSchedule schedule{0.9f, 1, 0.4f};
  // Both ramps reach their top at a sigma of 180: blend 1.0 and second-pass blend 0.5. A sigma of
  // 130 gives a blend of 0.9 + 0.1 * 0.5 = 0.95 and two passes, the second at 0.3 + 0.2 * 10/60,
  // about 0.33.
  if (n > 80.0f) {
    schedule.blend = 0.9f + 0.1f * std::min(1.0f, (n - 80.0f) / 100.0f);
    if (n > 120.0f) {
      schedule.passes = 2;
      schedule.pass2_blend = 0.3f + 0.2f * std::min(1.0f, (n - 120.0f) / 60.0f);
    }
  }
  // Logged before motion is considered, so this line can say 1-pass while the motion line below
  // says 2-pass.
  base::diag("denoise_core: noise=%.0f \u2192 CNN blend=%.2f%s\n", double(n), double(schedule.blend),
             schedule.passes == 2 ? " (2-pass)" : " (1-pass)");
  if (schedule.passes == 2) base::diag("denoise_core: CNN pass2 blend=%.2f\n", double(schedule.pass2_blend));

  if (motion > 0) {
    // Moving scenes leave more residual noise after the temporal stage.
    schedule.blend = std::max(schedule.blend, 0.65f + 0.1f * std::min(1.0f, motion / 5.0f));
    // Motion alone can add the second pass; with a sigma of 120 or less it then runs at the
    // initial blend of 0.4.
    if (motion > 4.0f) schedule.passes = 2;
    base::diag("denoise_core: motion=%.1f px \u2192 CNN blend=%.2f%s\n", double(motion), double(schedule.blend),
               schedule.passes == 2 ? " (2-pass)" : "");
  }
  return schedule;
}

// Logs the window passed in, which may differ from settings.window, and returns the CNN schedule,
// so the sigma must be resolved by now.
CnnSchedule report_job_settings(const JobSettings& settings, int window, const DenoiseParams& params, int cnn_loaded) {
  base::diag("DIAG: noise_sigma=%.1f, strength=%.2f, window=%d, vst_bl=%.0f sg=%.1f rn=%.0f, cnn=%d\n",
             double(settings.noise_sigma), double(settings.strength), window, double(settings.noise.black_level),
             double(settings.noise.shot_gain), double(settings.noise.read_noise), cnn_loaded);
  if (params.protectSubjects && cnn_available())
    base::diag("denoise_core: subject protection ENABLED%s\n",
               params.invertMask ? " (inverted \u2014 background boost)" : "");
  return plan_cnn_schedule(settings.noise_sigma, params.motionAvg);
}

// An exponential average in which each new flow weighs a tenth: from 0, a steady flow of 10 gives
// 1.0, 1.9, then 2.71, so a single jump barely moves the switches.
float update_smoothed_motion(float smoothed, float mean_flow) { return 0.1f * mean_flow + 0.9f * smoothed; }

FrameSwitches frame_switches(float smoothed_motion) {
  const float m = smoothed_motion;
  // Less motion gives a larger count and more switches on: 4.0 yields 10, true, false, and 0.2
  // yields 14, true, true.
  return {m < 3.0f ? 14 : (m < 8.0f ? 10 : 6), m < 5.0f, m < 0.35f};
}
