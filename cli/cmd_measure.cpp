// quenra-cli motion CLIP and quenra-cli noise CLIP: the measurements the window offers.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "engine/engine.h"
#include "filter_options.h"

namespace cli {

namespace {

// Beyond exit_code_from_result's codes: the patch was measured, but no noise model fits it.
constexpr int kExitNoNoiseModel = 7;

// The two measurements are read only after a zero result; on failure nothing goes to standard
// output, so a script never takes the initial zeros for a still clip.
int run_motion(const std::string& clip) {
  float median = 0, maximum = 0;
  const int result = analyze_motion(clip.c_str(), &median, &maximum, nullptr, nullptr);
  if (result != 0) {
    std::fprintf(stderr, "motion: cannot measure %s (error %d)\n", clip.c_str(), result);
    return exit_code_from_result(result);
  }
  std::printf("median %.2f px, max %.2f px\n", double(median), double(maximum));
  return 0;
}

// An empty patch means that no rectangle was given, and run_noise then measures the centre third.
struct NoiseArgs {
  std::string clip;
  std::vector<int> patch;
  int frame = 0;
};

int run_noise(const NoiseArgs& a) {
  // A non-zero return is already the exit code. The check comes first so that a bad index is
  // answered before any frame is read.
  if (const int usage = check_frame_index("noise", "--frame", a.clip, a.frame)) return usage;
  int width = 0, height = 0;
  // The engine hands over a buffer that must be released with free, not delete. Owning it here
  // releases it on each of the returns below.
  const std::unique_ptr<uint16_t, decltype(&std::free)> mosaic(
      read_mosaic_frame(a.clip.c_str(), a.frame, &width, &height), &std::free);
  if (!mosaic) {
    std::fprintf(stderr, "noise: cannot read frame %d of %s\n", a.frame, a.clip.c_str());
    return exit_code_from_result(engine_input_error);
  }
  // Default patch: the centre third of the frame.
  int x = (width - width / 3) / 2, y = (height - height / 3) / 2, w = width / 3, h = height / 3;
  // --patch takes exactly four values, so the size is either 4 or 0. With 0 the centre third
  // stays: a 1920x1080 frame gives x 640, y 360, w 640, h 360.
  if (a.patch.size() == 4) {
    x = a.patch[0];
    y = a.patch[1];
    w = a.patch[2];
    h = a.patch[3];
  }
  // Measured from the clip's own black level where its reader knows one.
  const float black = probe_green_black_level(a.clip.c_str());
  NoisePatchResult r{};
  // Two answers come back: r.valid says whether the patch could be measured at all, and the
  // verdict says whether a noise model fits it. Validity has to be tested first, since the
  // messages for the verdicts print measured levels from r.
  const int verdict = profile_noise_patch_with_black(mosaic.get(), width, height, x, y, w, h, black, &r);
  if (!r.valid) {
    std::fprintf(stderr, "noise: patch %dx%d at %d,%d is too small to measure (at least 32x32 inside the frame)\n", w,
                 h, x, y);
    return exit_code_from_result(engine_input_error);
  }
  // Results, not failures of the input: stdout, and a code of their own for scripts.
  if (verdict == noise_patch_textured) {
    std::printf(
        "no noise model: patch %dx%d at %d,%d is textured (its variance is not explained by its level); "
        "choose flat areas\n",
        w, h, x, y);
    return kExitNoNoiseModel;
  }
  if (verdict == noise_patch_narrow_levels) {
    std::printf(
        "no noise model: patch %dx%d at %d,%d spans too few levels above black %.1f to tell shot from read "
        "noise (mean level %.1f); choose flat areas from dark to bright\n",
        w, h, x, y, double(r.blackLevel), double(r.meanLevel));
    return kExitNoNoiseModel;
  }
  // Reached only when the patch was measured and neither verdict above ruled a model out, so
  // sigma, read noise and shot gain describe a fitted model.
  std::printf("sigma        %.1f\nread noise   %.1f\nshot gain    %.3f\nblack level  %.1f\nmean level   %.1f\n",
              double(r.sigma), double(r.readNoise), double(r.shotGain), double(r.blackLevel), double(r.meanLevel));
  return 0;
}

}  // namespace

void add_measure_commands(CLI::App& app, int& exit_code) {
  auto* motion = app.add_subcommand("motion", "Measure the motion of a clip (plane pixels between frames)");
  auto clip = std::make_shared<std::string>();
  motion->add_option("CLIP", *clip, "clip to measure")->required();
  motion->callback([clip, &exit_code] { exit_code = run_motion(*clip); });

  auto* noise = app.add_subcommand(
      "noise",
      "Profile the noise of a patch of one frame, from the clip's black level; exit code 7 when no noise "
      "model fits the patch (textured, or too few levels)");
  // Shared with the callback, because the options write into it after this function has returned.
  auto a = std::make_shared<NoiseArgs>();
  noise->add_option("CLIP", a->clip, "clip to measure")->required();
  noise->add_option("--patch", a->patch, "rectangle x,y,w,h in mosaic pixels (default: the centre third)")
      ->delimiter(',')
      ->expected(4);
  noise->add_option("--frame", a->frame, "frame index (default 0)");
  noise->callback([a, &exit_code] { exit_code = run_noise(*a); });
}

}  // namespace cli
