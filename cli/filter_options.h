// The filter and sensor-repair options `denoise` and `preview` share, and how they fill the
// engine's DenoiseParams.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace cli {

// The defaults are denoise's, which the preview shares so that it shows what a job gives.
struct FilterOptions {
  std::string mode = "hq";  // bl, nlm or hq; hq is the best of them on the quality suite (bench/quality)
  int window = 15, iso = 0;
  float strength = 0, sigma = 0, spatial = 0;
  bool cnn = false, no_auto_hot_pixels = false;
  std::vector<float> noise;  // BLACK, GAIN, READ
  std::string dark_frame, hot_pixels;
};

// Adds --window (1 to 16), --strength, --sigma, --spatial, --mode, --cnn, --noise, --dark-frame,
// --no-auto-hot-pixels, --hot-pixels and --iso. The options keep pointers into `options`.
void add_filter_options(CLI::App* command, FilterOptions& options);

// The --mode name of an engine tfMode.
const char* mode_name(int tf_mode);

// Accepts numbers above 0.
const CLI::Validator& above_zero();

// A frame index the clip does not have is a usage error: 0 when index is one of its frames (or
// is not negative and the clip cannot be probed, which reading it then reports), else 1 after
// one line on standard error naming the option and the range.
int check_frame_index(const char* command, const char* option, const std::string& clip, int index);

// Fills the fields of params these options stand for; the strings stay owned by `options`.
void apply_filter_options(const FilterOptions& options, DenoiseParams& params);

}  // namespace cli
