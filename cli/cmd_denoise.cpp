// quenra-cli denoise IN OUT: one job through the engine, with progress and Ctrl-C cancelling.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "cli/commands.h"
#include "cli/progress.h"
#include "engine/engine.h"

namespace cli {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

struct DenoiseArgs {
  std::string input, output, mode = "bl", format = "auto";
  int window = 0, start = 0, end = 0, iso = 0;
  float strength = 0, sigma = 0, spatial = 0, motion = 0;
  bool cnn = false, no_auto_hot_pixels = false;
  std::vector<float> noise;
  std::string dark_frame, hot_pixels;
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
  p.windowSize = a.window;
  p.strength = a.strength;
  p.noiseSigma = a.sigma;
  p.spatialStrength = a.spatial;
  p.darkFramePath = a.dark_frame.empty() ? nullptr : a.dark_frame.c_str();
  p.autoHotPixels = a.no_auto_hot_pixels ? 0 : 1;
  p.hotPixelProfilePath = a.hot_pixels.empty() ? nullptr : a.hot_pixels.c_str();
  p.iso = a.iso;
  p.useCNN = a.cnn ? 1 : 0;
  p.motionAvg = a.motion;
  p.startFrame = a.start;
  p.endFrame = a.end;
  p.tfMode = a.mode == "bl" ? 2 : (a.mode == "hq" ? 3 : 0);
  p.outputFormat = format_code(a.format, a.output);
  if (a.noise.size() == 3) {
    p.noiseBlackLevel = a.noise[0];
    p.noiseShotGain = a.noise[1];
    p.noiseReadNoise = a.noise[2];
  }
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
  cmd->add_option("--window", a->window, "temporal window in frames (default 15)");
  cmd->add_option("--strength", a->strength, "temporal filter strength (default 1.5)");
  cmd->add_option("--sigma", a->sigma, "noise sigma in 16-bit code values (default: measured)");
  cmd->add_option("--spatial", a->spatial, "wavelet spatial strength for one-frame clips (default off)");
  cmd->add_option("--mode", a->mode, "temporal filter: bl (VST bilateral), nlm (guided NLM) or hq (fusion + DCT)")
      ->check(CLI::IsMember({"bl", "nlm", "hq"}));
  cmd->add_option("--format", a->format,
                  "output: auto (the source's family, a ProRes RAW movie for a .mov output), same, prores, dng, "
                  "braw or cineform")
      ->check(CLI::IsMember({"auto", "same", "prores", "dng", "braw", "cineform"}));
  cmd->add_option("--start", a->start, "first frame of the range");
  cmd->add_option("--end", a->end, "end of the range (exclusive)");
  cmd->add_flag("--cnn", a->cnn, "run the CNN post-filter when its weights are present");
  cmd->add_option("--noise", a->noise, "noise model BLACK,GAIN,READ in 16-bit code values")
      ->delimiter(',')
      ->expected(3);
  cmd->add_option("--dark-frame", a->dark_frame, "clip of dark frames to average and subtract");
  cmd->add_flag("--no-auto-hot-pixels", a->no_auto_hot_pixels, "do not estimate hot pixels from the clip itself");
  auto* hot = cmd->add_option("--hot-pixels", a->hot_pixels, "HPXL hot-pixel profile");
  cmd->add_option("--iso", a->iso, "sensor ISO of the clip (chooses the hot-pixel profile)")->needs(hot);
  cmd->add_option("--motion", a->motion, "measured motion in plane pixels (clamps the window)");
  cmd->callback([a, &exit_code] { exit_code = run_denoise(*a); });
}

}  // namespace cli
