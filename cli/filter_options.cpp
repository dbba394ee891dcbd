#include "cli/filter_options.h"

#include <cstdio>

namespace cli {

void add_filter_options(CLI::App* command, FilterOptions& options, const std::vector<std::string>& modes) {
  command->add_option("--window", options.window, "temporal window in frames (1 to 16)")
      ->check(CLI::Range(1, 16))
      ->capture_default_str();
  command->add_option("--sigma", options.sigma, "noise sigma in 16-bit code values (default: measured)");
  command->add_option("--spatial", options.spatial, "wavelet spatial strength (default off)");
  command->add_option("--mode", options.mode, "temporal filter: bl (VST bilateral), nlm (guided NLM), hq (fusion + DCT)")
      ->check(CLI::IsMember(modes))
      ->capture_default_str();
  command->add_flag("--cnn", options.cnn, "run the CNN post-filter when its weights are present");
  command->add_option("--noise", options.noise, "noise model BLACK,GAIN,READ in 16-bit code values")
      ->delimiter(',')
      ->expected(3);
  command->add_option("--dark-frame", options.dark_frame, "clip of dark frames to average and subtract");
  command->add_flag("--no-auto-hot-pixels", options.no_auto_hot_pixels,
                    "do not estimate hot pixels from the clip itself");
  auto* hot = command->add_option("--hot-pixels", options.hot_pixels, "HPXL hot-pixel profile (needs --iso)");
  auto* iso = command->add_option("--iso", options.iso, "sensor ISO of the clip (chooses the hot-pixel profile)")
                  ->check(above_zero())
                  ->needs(hot);
  hot->needs(iso);
}

const CLI::Validator& above_zero() {
  static const CLI::Validator validator(
      [](const std::string& text) {
        double value = 0;
        return CLI::detail::lexical_cast(text, value) && value > 0 ? std::string() : "must be above 0, not " + text;
      },
      "above 0");
  return validator;
}

int check_frame_index(const char* command, const char* option, const std::string& clip, int index) {
  if (index < 0) {
    std::fprintf(stderr, "%s: %s %d is not a frame (frames count from 0)\n", command, option, index);
    return 1;
  }
  const int frames = clip_probe_frame_count(clip.c_str());
  if (frames < 0 || index < frames) return 0;
  std::fprintf(stderr, "%s: %s %d is not a frame of %s (0 to %d)\n", command, option, index, clip.c_str(),
               frames - 1);
  return 1;
}

void apply_filter_options(const FilterOptions& options, DenoiseParams& params) {
  params.windowSize = options.window;
  params.noiseSigma = options.sigma;
  params.spatialStrength = options.spatial;
  params.darkFramePath = options.dark_frame.empty() ? nullptr : options.dark_frame.c_str();
  params.autoHotPixels = options.no_auto_hot_pixels ? 0 : 1;
  params.hotPixelProfilePath = options.hot_pixels.empty() ? nullptr : options.hot_pixels.c_str();
  params.iso = options.iso;
  params.useCNN = options.cnn ? 1 : 0;
  params.tfMode = options.mode == "bl" ? 2 : (options.mode == "hq" ? 3 : 0);
  if (options.noise.size() == 3) {
    params.noiseBlackLevel = options.noise[0];
    params.noiseShotGain = options.noise[1];
    params.noiseReadNoise = options.noise[2];
  }
}

}  // namespace cli
