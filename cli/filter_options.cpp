/*
 * Turns command-line options into the engine's DenoiseParams in two steps: options are first bound
 * to the fields of a FilterOptions, then, once CLI11 has parsed the command line, those fields are
 * copied into the params. One table ties mode names to engine codes and serves validation and the
 * lookups in both directions, so they cannot disagree. Separate helpers check for positive numbers
 * and for frame indices within a clip.
 */
#include "filter_options.h"

#include <cstdio>

namespace cli {

namespace {

struct Mode {
  const char* name;
  int32_t tf_mode;
};
constexpr Mode kModes[] = {{"bl", 2}, {"nlm", 0}, {"hq", 3}};

}  // namespace

const char* mode_name(int tf_mode) {
  for (const Mode& m : kModes) {
    if (m.tf_mode == tf_mode) return m.name;
  }
  return "nlm";  // the engine runs guided NLM for any other code
}

void add_filter_options(CLI::App* command, FilterOptions& options) {
  std::vector<std::string> modes;
  for (const Mode& m : kModes) modes.push_back(m.name);
  command->add_option("--window", options.window, "temporal window in frames (1 to 16)")
      ->check(CLI::Range(1, 16))
      ->capture_default_str();
  // The check runs only on a value the user types, so the field keeps its 0 when the option is
  // absent, although a typed 0 is refused.
  command->add_option("--strength", options.strength, "temporal filter strength, above 0 (default 1.5)")
      ->check(above_zero());
  command->add_option("--sigma", options.sigma, "noise sigma in 16-bit code values (default: measured)");
  command->add_option("--spatial", options.spatial, "wavelet spatial strength (default off)");
  command
      ->add_option("--mode", options.mode, "temporal filter: bl (VST bilateral), nlm (guided NLM), hq (fusion + DCT)")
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
  // With the link above this makes the pair mutual: giving either option without the other is a
  // usage error.
  hot->needs(iso);
}

const CLI::Validator& above_zero() {
  static const CLI::Validator validator(
      [](const std::string& text) {
        double value = 0;
        // An empty string is CLI11's sign of acceptance. The cast has to come first because it
        // fills value; text that is no number fails there and gets the same message.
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
  const int frames = probe_frame_count(clip.c_str());
  // A negative count means the probe failed, so the index passes. With 10 frames, 9 passes and 10
  // is refused with the range 0 to 9.
  if (frames < 0 || index < frames) return 0;
  std::fprintf(stderr, "%s: %s %d is not a frame of %s (0 to %d)\n", command, option, index, clip.c_str(), frames - 1);
  return 1;
}

void apply_filter_options(const FilterOptions& options, DenoiseParams& params) {
  params.windowSize = options.window;
  params.noiseSigma = options.sigma;
  params.spatialStrength = options.spatial;
  // The params borrow the string's buffer, so options must outlive them and stay unmodified; null
  // stands for an option not given.
  params.darkFramePath = options.dark_frame.empty() ? nullptr : options.dark_frame.c_str();
  params.autoHotPixels = options.no_auto_hot_pixels ? 0 : 1;
  params.hotPixelProfilePath = options.hot_pixels.empty() ? nullptr : options.hot_pixels.c_str();
  params.iso = options.iso;
  params.useCNN = options.cnn ? 1 : 0;
  params.strength = options.strength;
  // 0 is also the code of nlm, so a name outside the table ends up as that mode.
  params.tfMode = 0;
  for (const Mode& m : kModes) {
    if (options.mode == m.name) params.tfMode = m.tf_mode;
  }
  // Without --noise the list is empty and the three noise fields keep what the caller had put
  // there.
  if (options.noise.size() == 3) {
    params.noiseBlackLevel = options.noise[0];
    params.noiseShotGain = options.noise[1];
    params.noiseReadNoise = options.noise[2];
  }
}

}  // namespace cli
