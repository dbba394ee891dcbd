#include <CLI/CLI.hpp>

#include "cli/commands.h"

namespace cli {

int exit_code_from_result(int engine_result) {
  if (engine_result >= 0) return 0;
  if (engine_result < -5) return 1;
  return 1 - engine_result;  // -1 -> 2 ... -5 -> 6
}

}  // namespace cli

int main(int argc, char** argv) {
  CLI::App app{"quenra-cli: temporal denoising of camera RAW video"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "quenra-cli " QUENRA_VERSION);
  int exit_code = 0;
  cli::add_probe_command(app, exit_code);
  cli::add_frame_command(app, exit_code);
  cli::add_make_test_clip_command(app, exit_code);
  cli::add_denoise_command(app, exit_code);
  cli::add_measure_commands(app, exit_code);
  cli::add_compare_command(app, exit_code);
  cli::add_hotpixels_command(app, exit_code);
  cli::add_preview_command(app, exit_code);
  cli::add_raw_to_dng_command(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);  // prints help or the usage error
    return code == 0 ? 0 : 1;
  }
  return exit_code;
}
