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

// Adds --window, --sigma, --spatial, --mode (the given choices), --cnn, --noise, --dark-frame,
// --no-auto-hot-pixels, --hot-pixels and --iso. The options keep pointers into `options`.
void add_filter_options(CLI::App* command, FilterOptions& options, const std::vector<std::string>& modes);

// Fills the fields of params these options stand for; the strings stay owned by `options`.
void apply_filter_options(const FilterOptions& options, DenoiseParams& params);

}  // namespace cli
