// The numbers a RAW job runs with, derived from the caller's DenoiseParams and from what the
// clip itself shows (its noise, its white balance, the CNN weights on this machine). The
// derivation is a plain function of plain records; gathering the clip facts is the only I/O.
#pragma once

#include <array>
#include <cstdint>

#include "engine/engine.h"
#include "filters/nlm_filter.h"
#include "filters/temporal_filter.h"

// The job's variance-stabilising noise model.
using NoiseModel = SensorNoise;
inline constexpr NoiseModel default_noise_model = kDefaultSensorNoise;

// Black level per site of the RGGB quad: R, G (top right), G (bottom left), B; 16-bit code
// values.
using SiteBlack = std::array<float, 4>;
inline constexpr SiteBlack uniform_black(float black) { return {black, black, black, black}; }
inline float mean_black(const SiteBlack& black) { return (black[0] + black[1] + black[2] + black[3]) / 4; }
// The two green sites', which the patch profile measures.
inline float green_black(const SiteBlack& black) { return (black[1] + black[2]) / 2; }

// The strength a job runs with when the caller leaves it at 0.
inline constexpr float kDefaultStrength = 1.5f;

// Where the job's noise model came from; the values are JobReport's noiseSource. fallback: the
// HQ fit was implausible and the largest plausible model under its measurements stands.
enum class NoiseSource { defaults = 0, given = 1, profiled = 2, fitted = 3, fallback = 4 };

// How an HQ noise model was measured (engine/noise_fit.h).
enum class NoiseFitMethod { temporal, spatial, mixed };
struct NoiseFit {
  bool valid = false;      // a line was found: model is set
  bool plausible = false;  // the line passed the check; false with valid: model is the fallback
  NoiseModel model{};
  NoiseModel line{};  // gain and read of the line itself, plausible or not
  NoiseFitMethod method = NoiseFitMethod::spatial;
  float temporal_share = 0;  // share of the bins' weight that temporal differences measured
  float confidence = 0;      // 0..1: the gain's relative precision, halved for a fallback
  int bins = 0;              // brightness bins the line went through
};
struct ClipNoiseFit {
  NoiseFit fit;
  int frames_read = 0, pairs = 0;
  int first_frame = -1, last_frame = -1;  // of the frames read
};

struct JobSettings {
  int window;
  float strength;
  float noise_sigma;  // 0 = estimate from the first frame of the window
  float spatial_strength;
  float chroma_boost;  // 1.0, or 1.2 for a clip whose red or blue gain exceeds green's
  NoiseModel noise;
  NoiseSource noise_source;
  float white_level = 65535.0f;  // the clip's, 16-bit code values: the HQ filter keeps it clipped
};

struct PatchRect {
  int x, y, width, height;
};
// The centre third of a width x height frame, where the noise profile is measured.
PatchRect centre_third(int width, int height);

// What the derivation needs to know about the clip and the machine.
struct ClipFacts {
  NoisePatchResult profile{};  // valid = 0: not measured or unusable
  PatchRect profile_patch{};
  int wb_status = -1;  // clip_probe_wb's result
  float r_over_g = 1.0f, b_over_g = 1.0f;
  int cnn_loaded = 0;
  // The clip's own black level per site (when its reader knows it): the default black of the
  // noise model and the zero the HQ fit and the profile measure from.
  bool clip_black_known = false;
  SiteBlack clip_black = uniform_black(default_noise_model.black_level);
  // HQ mode without a given model: the model measured over the job's range.
  ClipNoiseFit hq_fit{};
  float clip_white = 65535.0f;  // the clip's white level (16-bit), full scale where unknown
};

// The range [start, end) of a job: startFrame below 1 means 0, an endFrame below 1 or past the
// clip means the clip's end, and an empty range means the whole clip.
void frame_range(const DenoiseParams& params, int frame_count, int* start, int* end);

// The window a job asks for: windowSize (15 below 1), limited by the clip's measured motion.
int job_window(const DenoiseParams& params);

// Whether the caller left the whole noise model to be measured.
bool noise_model_requested(const DenoiseParams& params);

// Reads the clip's black level (unless the caller gave one), profiles the first frame of the
// clip from it (only when noise_model_requested; a filter that fits its own noise model (HQ)
// measures it over frames of the job's range instead), probes its white balance and, when the spatial-off rule
// needs it, the CNN weights. Failures leave the defaults in place silently.
ClipFacts gather_clip_facts(const char* path, const DenoiseParams& params);

// The job's settings, printing the lines that report each decision taken from the facts.
JobSettings derive_job_settings(const DenoiseParams& params, const ClipFacts& facts);

// Keeps a configured sigma (even a negative one); only 0 asks for the estimate of `frame`.
void resolve_noise_sigma(JobSettings& settings, const uint16_t* frame, int width, int height);

// The weight shape the NLM filter gets for this job.
NlmShape job_nlm_shape(const JobSettings& settings);

struct CnnSchedule {
  float blend;
  int passes;  // 1 or 2
  float pass2_blend;
};
// The CNN post-filter schedule for a noise sigma and the clip's measured motion (<= 0 = not
// measured), printed as it is decided.
CnnSchedule plan_cnn_schedule(float noise_sigma, float motion);

// The summary lines after the sigma is known: settings, subject protection, CNN schedule.
// window: the window the pipeline really uses. Returns the schedule.
CnnSchedule report_job_settings(const JobSettings& settings, int window, const DenoiseParams& params, int cnn_loaded);

// Per-frame motion tracking: the smoothed motion starts at 2 for every job and follows each
// frame's mean flow slowly.
inline constexpr float initial_smoothed_motion = 2.0f;
float update_smoothed_motion(float smoothed, float mean_flow);

struct FrameSwitches {
  int neighbour_limit;  // frames the VST bilateral filter may use
  bool cache_mode;
  bool guided_pass;  // NLM only
};
FrameSwitches frame_switches(float smoothed_motion);

// 1 when the CNN weights are loaded, loading them on first use; a failed search is retried on
// the next call, loaded weights stay for the life of the process.
int cnn_available();
