// quenra-cli denoise IN OUT: one job through the engine, with progress and Ctrl-C cancelling.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "cli/commands.h"
#include "cli/filter_options.h"
#include "cli/progress.h"
#include "engine/engine.h"

namespace cli {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

struct DenoiseArgs {
  std::string input, output, format = "auto", dng_compression = "none";
  int start = 0, end = 0;
  float strength = 0, motion = 0;
  FilterOptions filter;
};

// "auto" is the source's own family, except that a ".mov" output asks for a movie.
int format_code(const std::string& name, const std::string& output) {
  if (name == "auto") return base::ends_with_nocase(output, ".mov") ? 1 : 0;
  if (name == "prores") return 1;
  if (name == "dng") return 2;
  if (name == "braw") return 3;
  if (name == "cineform") return 5;
  return 0;
}

int32_t report(int32_t done, int32_t total, void* context) {
  if (g_interrupted) return 1;  // the engine's closing call after a cancel is not progress
  static_cast<ProgressDisplay*>(context)->update(done, total);
  return 0;
}

int run_denoise(const DenoiseArgs& a) {
  DenoiseParams p{};
  apply_filter_options(a.filter, p);
  p.strength = a.strength;
  p.motionAvg = a.motion;
  p.startFrame = a.start;
  p.endFrame = a.end;
  p.outputFormat = format_code(a.format, a.output);
  p.dngCompression = a.dng_compression == "ljpeg" ? 1 : 0;
  ProgressDisplay progress;
  const auto previous = std::signal(SIGINT, on_interrupt);
  const int result = denoise_file(a.input.c_str(), a.output.c_str(), &p, report, &progress);
  std::signal(SIGINT, previous);
  progress.finish();
  if (result == engine_cancelled) std::fprintf(stderr, "denoise: cancelled; the frames written so far are kept\n");
  else if (result != engine_ok) std::fprintf(stderr, "denoise: failed (error %d)\n", result);
  else std::printf("denoise: wrote %s\n", a.output.c_str());
  return exit_code_from_result(result);
}

}  // namespace

void add_denoise_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("denoise", "Denoise a RAW clip into a clip of the same family");
  auto a = std::make_shared<DenoiseArgs>();
  cmd->add_option("IN", a->input, "input clip")->required();
  cmd->add_option("OUT", a->output, "output: a folder for DNG sequences, a file otherwise")->required();
  a->filter.window = 15;
  a->filter.mode = "hq";  // the best of the modes on the quality suite (bench/quality)
  add_filter_options(cmd, a->filter, {"bl", "nlm", "hq"});
  cmd->add_option("--strength", a->strength, "temporal filter strength (default 1.5)");
  cmd->add_option("--format", a->format,
                  "output: auto (the source's family, a ProRes RAW movie for a .mov output), same, prores, dng, "
                  "braw or cineform")
      ->check(CLI::IsMember({"auto", "same", "prores", "dng", "braw", "cineform"}));
  cmd->add_option("--start", a->start, "first frame of the range");
  cmd->add_option("--end", a->end, "end of the range (exclusive)");
  cmd->add_option("--motion", a->motion, "measured motion in plane pixels (clamps the window)");
  cmd->add_option("--dng-compression", a->dng_compression,
                  "DNG output: none (default) or ljpeg (lossless JPEG tiles, same samples, smaller files)")
      ->check(CLI::IsMember({"none", "ljpeg"}));
  cmd->callback([a, &exit_code] { exit_code = run_denoise(*a); });
}

}  // namespace cli
