// The filter and sensor-repair options `denoise` and `preview` share, and how they fill the
// engine's DenoiseParams.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "engine/engine.h"

namespace cli {

struct FilterOptions {
  std::string mode;  // bl, nlm or hq
  int window = 0, iso = 0;
  float sigma = 0, spatial = 0;
  bool cnn = false, no_auto_hot_pixels = false;
  std::vector<float> noise;  // BLACK, GAIN, READ
  std::string dark_frame, hot_pixels;
};

// Adds --window (1 to 16), --sigma, --spatial, --mode (the given choices), --cnn, --noise, --dark-frame,
// --no-auto-hot-pixels, --hot-pixels and --iso. The options keep pointers into `options`.
void add_filter_options(CLI::App* command, FilterOptions& options, const std::vector<std::string>& modes);

// Accepts numbers above 0.
const CLI::Validator& above_zero();

// A frame index the clip does not have is a usage error: 0 when index is one of its frames (or
// is not negative and the clip cannot be probed, which reading it then reports), else 1 after
// one line on standard error naming the option and the range.
int check_frame_index(const char* command, const char* option, const std::string& clip, int index);

// Fills the fields of params these options stand for; the strings stay owned by `options`.
void apply_filter_options(const FilterOptions& options, DenoiseParams& params);

}  // namespace cli
