// The sensor noise model every module speaks of: the filters weigh by it, the engine measures
// it, the synthetic clip draws from it.
#pragma once

// Sensor noise in 16-bit code values: value = black + gain * Poisson + Normal(0, read^2).
struct SensorNoise {
  float black_level;
  float shot_gain;   // code values per photo-electron
  float read_noise;  // standard deviation
};
// The model of a clip whose noise is neither given nor measured.
inline constexpr SensorNoise kDefaultSensorNoise = {6032.0f, 180.0f, 616.0f};
