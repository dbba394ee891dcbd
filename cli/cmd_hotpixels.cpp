// quenra-cli hotpixels CLIP OUT.hpxl --iso N: the hot pixels of a lens-capped clip as an HPXL
// profile that denoise --hot-pixels reads back for jobs shot at a similar ISO.
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "console.h"
#include "engine/engine.h"

namespace cli {

namespace {

struct HotPixelsArgs {
  std::string clip, output;
  int iso = 0;
};

int run_hotpixels(const HotPixelsArgs& a) {
  int count = 0;
  if (const int result = write_hotpixel_profile(a.clip.c_str(), a.iso, a.output.c_str(), &count); result != 0) {
    console_show_last_engine_line();  // the engine's line says why
    return exit_code_from_result(result);
  }
  std::printf("hotpixels: %d hot pixels at ISO %d written to %s\n", count, a.iso, a.output.c_str());
  return 0;
}

}  // namespace

void add_hotpixels_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("hotpixels", "Find the hot pixels of a lens-capped clip and write an HPXL profile");
  auto a = std::make_shared<HotPixelsArgs>();
  cmd->add_option("CLIP", a->clip, "clip recorded with the lens capped")->required();
  cmd->add_option("OUT", a->output, "HPXL profile to write (replaced when it exists)")->required();
  cmd->add_option("--iso", a->iso, "ISO the clip was recorded at")->required()->check(CLI::PositiveNumber);
  cmd->callback([a, &exit_code] { exit_code = run_hotpixels(*a); });
}

}  // namespace cli
