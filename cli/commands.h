// One registration function per subcommand; each adds its options and its handler to the app.
#pragma once

#include <CLI/CLI.hpp>

namespace cli {

// Exit codes: 0 success, 1 usage, 2 input, 3 output, 4 memory or flow, 5 encode, 6 cancelled;
// `noise` alone: 7 when no noise model fits the patch.
int exit_code_from_result(int engine_result);

void add_probe_command(CLI::App& app, int& exit_code);
void add_frame_command(CLI::App& app, int& exit_code);
void add_make_test_clip_command(CLI::App& app, int& exit_code);
void add_denoise_command(CLI::App& app, int& exit_code);
void add_measure_commands(CLI::App& app, int& exit_code);
void add_compare_command(CLI::App& app, int& exit_code);
void add_hotpixels_command(CLI::App& app, int& exit_code);
void add_preview_command(CLI::App& app, int& exit_code);
void add_raw_to_dng_command(CLI::App& app, int& exit_code);
void add_watch_command(CLI::App& app, int& exit_code);

}  // namespace cli
