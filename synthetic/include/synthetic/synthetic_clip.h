// The synthetic test clip: a deterministic, photograph-like scene panning across an RGGB
// sensor, an object moving on its own path, and Poisson-Gaussian sensor noise of a known
// model. Noisy and clean frames are written side by side, so every denoising stage can be
// measured against the truth.
#pragma once

#include <cstdint>

#include "base/sensor_noise.h"

// All levels are 16-bit code values.
struct SyntheticClipSettings {
  int width = 1024;
  int height = 576;
  int frames = 12;
  int bits = 12;  // stored depth of the noisy frames: 12 or 14
  float black_level = kDefaultSensorNoise.black_level;
  float shot_gain = kDefaultSensorNoise.shot_gain;    // code values per photo-electron
  float read_noise = kDefaultSensorNoise.read_noise;  // standard deviation
  float pan_x = 1.5f, pan_y = 0.5f;                   // scene motion in mosaic pixels per frame
  uint32_t seed = 1;                                  // of the noise; the scene is the same for every seed
  bool movie = false;                                 // also write the noisy frames as a ProRes RAW movie
  // The picture: the photograph-like landscape, or a detailed still (a random-phase texture
  // with sinusoids near the sampling limit over slowly varying shading from deep shadow to
  // near white), the case that makes texture look like noise.
  enum class Scene { landscape, detailed };
  Scene scene = Scene::landscape;
  float fade = 0;  // per frame, the levels above black are scaled by max(0, 1 + fade * frame)
};

// Camera response of R, G, B to a neutral surface; written as AsShotNeutral.
inline constexpr float synthetic_as_shot_neutral[3] = {0.5f, 1.0f, 0.6f};

// The independently moving object in frame `frame`: a disc, in mosaic pixel coordinates
// (the centre of sample (x, y) is (x + 0.5, y + 0.5)).
struct SyntheticObject {
  float center_x;
  float center_y;
  float radius;
};
SyntheticObject synthetic_object(const SyntheticClipSettings& settings, int frame);

// Settings a clip can be made from; otherwise prints why and returns false.
[[nodiscard]] bool synthetic_settings_valid(const SyntheticClipSettings& settings);

// The clean frame as width * height RGGB samples at 16-bit scale, black level included:
// the scene shifted by frame * (pan_x, pan_y), point-sampled at each sample's centre, faded.
void render_synthetic_clean_frame(const SyntheticClipSettings& settings, int frame, uint16_t* mosaic);

// Noisy version of a clean width * height frame: black + gain * Poisson((v - black) / gain)
// + Normal(0, read), clamped to [0, 65535]. Each sample's draw depends only on the seed, the
// frame and the sample's index.
void add_synthetic_noise(const SyntheticClipSettings& settings, int frame, const uint16_t* clean, uint16_t* noisy);

// Writes directory/noisy/frame_NNNNNN.dng at settings.bits, directory/clean/ (same names) at
// 16 bits and directory/clip.txt ("key value" lines; scene and fade only when not the default);
// with `movie` also directory/noisy.mov, the noisy frames (at their stored depth, scaled to 16
// bits) as ProRes RAW, which codes 12 bits.
// The directory's parent must exist.
// 0 or -1 (one "make_test_clip: " line printed).
[[nodiscard]] int write_synthetic_clip(const char* directory, const SyntheticClipSettings& settings);
