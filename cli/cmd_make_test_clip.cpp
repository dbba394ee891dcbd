// quenra-cli make-test-clip DIR: the synthetic noisy/clean clip pair every test and demo uses.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "engine/engine.h"

namespace cli {

namespace {

int run_make_test_clip(const std::string& directory, const TestClipSettings& settings) {
  // A non-zero result ends the command before the summary, so the paths below are printed only for
  // a clip that was written in full.
  if (const int result = make_test_clip(directory.c_str(), &settings); result != 0) {
    console_show_last_engine_line();  // the writer's line says why
    return exit_code_from_result(result);
  }
  const char* dir = directory.c_str();
  std::printf(
      "make-test-clip: %d frames %dx%d, noisy %d-bit in %s/noisy, clean 16-bit in %s/clean, settings in "
      "%s/clip.txt\n",
      settings.frames, settings.width, settings.height, settings.bits, dir, dir, dir);
  if (settings.movie) std::printf("make-test-clip: noisy frames also as ProRes RAW in %s/noisy.mov\n", dir);
  return 0;
}

}  // namespace

void add_make_test_clip_command(CLI::App& app, int& exit_code) {
  auto* cmd =
      app.add_subcommand("make-test-clip", "Write a synthetic noisy clip and its clean original as DNG sequences");
  struct Args {
    std::string directory;
    TestClipSettings settings{};
    bool movie = false;
    std::vector<float> pan;
  };
  // The options keep references into this object and are filled during parsing, after this
  // function has returned. The callback's copy of the shared pointer keeps it alive until then.
  auto args = std::make_shared<Args>();
  TestClipSettings& s = args->settings;
  // Must run before the options are added: capture_default_str reads each variable at that moment
  // for the help text, and a field whose option is not given keeps this value.
  test_clip_defaults(&s);
  // Seeded with two values so that the callback can index both when --pan is absent. When it is
  // given, expected(2) demands a pair: --pan 3,-1 ends as panX 3 and panY -1.
  args->pan = {s.panX, s.panY};
  cmd->add_option("DIR", args->directory, "output directory (created; its parent must exist)")->required();
  cmd->add_option("--frames", s.frames, "frame count")->capture_default_str();
  cmd->add_option("--width", s.width, "mosaic width, even")->capture_default_str();
  cmd->add_option("--height", s.height, "mosaic height, even")->capture_default_str();
  cmd->add_option("--bits", s.bits, "stored bits of the noisy frames")
      ->check(CLI::IsMember({12, 14}))
      ->capture_default_str();
  cmd->add_option("--pan", args->pan, "scene motion X,Y in mosaic pixels per frame")
      ->delimiter(',')
      ->expected(2)
      ->capture_default_str();
  cmd->add_option("--black", s.blackLevel, "black level, 16-bit code values")->capture_default_str();
  cmd->add_option("--gain", s.shotGain, "shot-noise gain, 16-bit code values per electron")->capture_default_str();
  cmd->add_option("--read", s.readNoise, "read noise standard deviation, 16-bit code values")->capture_default_str();
  cmd->add_flag("--movie", args->movie, "also write the noisy frames as a ProRes RAW movie, DIR/noisy.mov");
  // The transformer turns the name into the integer that s.scene holds, so "detailed" is stored as
  // 1. The help default is spelled out because a captured one would show the integer.
  cmd->add_option("--scene", s.scene, "picture: landscape, or detailed (a fine texture still)")
      ->transform(CLI::CheckedTransformer(std::map<std::string, int>{{"landscape", 0}, {"detailed", 1}}))
      ->default_str("landscape");
  cmd->add_option("--fade", s.fade, "per frame change of the levels above black, e.g. -0.05 fades to black")
      ->capture_default_str();
  cmd->add_option("--seed", s.seed, "noise seed (the clean scene is the same for every seed)")->capture_default_str();
  // Runs after parsing, when pan and movie hold their final values. They are parsed outside the
  // settings and have to be copied in before the run.
  cmd->callback([args, &exit_code] {
    args->settings.panX = args->pan[0];
    args->settings.panY = args->pan[1];
    args->settings.movie = args->movie ? 1 : 0;
    exit_code = run_make_test_clip(args->directory, args->settings);
  });
}

}  // namespace cli
