// quenra-cli preview CLIP FRAME OUT.mov: one denoised frame as a one-frame ProRes RAW movie,
// optionally with before/after PNGs for a quick look.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/png_preview.h"
#include "engine/engine.h"

namespace cli {

namespace {

struct PreviewArgs {
  std::string input, output, mode = "bl", png;
  int frame = 0, window = 5, iso = 0;
  float sigma = 0, spatial = 0;
  bool cnn = false, no_auto_hot_pixels = false;
  std::vector<float> noise;
  std::string dark_frame, hot_pixels;
};

// The frame as a half-size PNG with the clip's white balance.
bool write_look(const std::string& clip, int frame, const std::string& png_path) {
  int width = 0, height = 0;
  uint16_t* mosaic = read_mosaic_frame(clip.c_str(), frame, &width, &height);
  if (!mosaic) return false;
  PreviewLook look;
  (void)clip_probe_wb(clip.c_str(), &look.r_gain, &look.b_gain);
  const bool written = write_png_preview(png_path, mosaic, width, height, look);
  std::free(mosaic);
  return written;
}

int run_preview(const PreviewArgs& a) {
  DenoiseParams p{};
  p.windowSize = a.window;
  p.noiseSigma = a.sigma;
  p.spatialStrength = a.spatial;
  p.darkFramePath = a.dark_frame.empty() ? nullptr : a.dark_frame.c_str();
  p.autoHotPixels = a.no_auto_hot_pixels ? 0 : 1;
  p.hotPixelProfilePath = a.hot_pixels.empty() ? nullptr : a.hot_pixels.c_str();
  p.iso = a.iso;
  p.useCNN = a.cnn ? 1 : 0;
  p.tfMode = a.mode == "bl" ? 2 : 0;
  if (a.noise.size() == 3) {
    p.noiseBlackLevel = a.noise[0];
    p.noiseShotGain = a.noise[1];
    p.noiseReadNoise = a.noise[2];
  }
  const int result = preview(a.input.c_str(), a.frame, &p, a.output.c_str());
  if (result != engine_ok) {
    std::fprintf(stderr, "preview: failed (error %d)\n", result);
    return exit_code_from_result(result);
  }
  std::printf("preview: wrote %s\n", a.output.c_str());
  if (a.png.empty()) return 0;
  const std::string before = a.png + "_before.png", after = a.png + "_after.png";
  if (!write_look(a.input, a.frame, before) || !write_look(a.output, 0, after)) {
    std::fprintf(stderr, "preview: cannot write %s and %s\n", before.c_str(), after.c_str());
    return exit_code_from_result(engine_output_error);
  }
  std::printf("preview: wrote %s and %s\n", before.c_str(), after.c_str());
  return 0;
}

}  // namespace

void add_preview_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("preview", "Denoise one frame into a one-frame ProRes RAW movie");
  auto a = std::make_shared<PreviewArgs>();
  cmd->add_option("CLIP", a->input, "input clip")->required();
  cmd->add_option("FRAME", a->frame, "frame index (clamped into the clip)")->required();
  cmd->add_option("OUT", a->output, "output movie (.mov)")->required();
  cmd->add_option("--window", a->window, "frames around the frame")->capture_default_str();
  cmd->add_option("--sigma", a->sigma, "noise sigma in 16-bit code values (default: measured)");
  cmd->add_option("--spatial", a->spatial, "wavelet spatial strength (default off)");
  cmd->add_option("--mode", a->mode, "temporal filter: bl (VST bilateral) or nlm (frame kept as read)")
      ->check(CLI::IsMember({"bl", "nlm"}));
  cmd->add_flag("--cnn", a->cnn, "run the CNN post-filter when its weights are present");
  cmd->add_option("--noise", a->noise, "noise model BLACK,GAIN,READ in 16-bit code values")
      ->delimiter(',')
      ->expected(3);
  cmd->add_option("--dark-frame", a->dark_frame, "clip of dark frames to average and subtract");
  cmd->add_flag("--no-auto-hot-pixels", a->no_auto_hot_pixels, "do not estimate hot pixels from the clip itself");
  auto* hot = cmd->add_option("--hot-pixels", a->hot_pixels, "HPXL hot-pixel profile");
  cmd->add_option("--iso", a->iso, "sensor ISO of the clip (chooses the hot-pixel profile)")->needs(hot);
  cmd->add_option("--png", a->png, "also write PREFIX_before.png and PREFIX_after.png");
  cmd->callback([a, &exit_code] { exit_code = run_preview(*a); });
}

}  // namespace cli
