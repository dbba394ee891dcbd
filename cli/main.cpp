/*
 * Builds the command line, runs one subcommand and turns the outcome into a process exit code.
 * Every subcommand is registered with a reference to the same exit code, which main returns after
 * parsing; CLI11 runs the selected callback from inside the parse call. Usage errors surface as
 * exceptions and become one line on standard error with exit code 1.
 */
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "engine/engine.h"

namespace cli {

int exit_code_from_result(int engine_result) {
  if (engine_result >= 0) return 0;
  // Codes below -5 share the general 1, which keeps the results of the formula below within 2 to
  // 6.
  if (engine_result < -5) return 1;
  return 1 - engine_result;  // -1 -> 2 ... -5 -> 6
}

namespace {

// `help` prints what --help prints; `help SUBCOMMAND` that subcommand's --help.
void add_help_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("help", "Show this help, or a subcommand's");
  // The callback runs after this function has returned, so the string is shared with it instead of
  // living on the stack.
  auto topic = std::make_shared<std::string>();
  cmd->add_option("SUBCOMMAND", *topic, "subcommand to explain");
  cmd->callback([&app, &exit_code, topic] {
    if (topic->empty()) {
      // app.help() would describe the selected subcommand, this one.
      std::cout << app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
      return;
    }
    // Passing a filter makes CLI11 return all registered subcommands; without one it returns only
    // those selected on the command line.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == *topic) {
        std::cout << sub->help(app.get_name());
        return;
      }
    }
    std::fprintf(stderr, "help: no subcommand '%s'\n", topic->c_str());
    exit_code = 1;
  });
}

// A usage error as one line: CLI11's message without its "Run with --help" follow-up.
int usage_error(const CLI::ParseError& e) {
  std::string message = e.what();
  for (char& c : message) {
    if (c == '\n') c = ' ';
  }
  while (!message.empty() && message.back() == ' ') message.pop_back();
  std::fprintf(stderr, "quenra-cli: %s\n", message.c_str());
  return 1;
}

}  // namespace

}  // namespace cli

int main(int argc, char** argv) {
  CLI::App app{"quenra-cli: temporal denoising of camera RAW video", "quenra-cli"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "quenra-cli " QUENRA_VERSION);
  app.fallthrough();  // the options below may also follow the subcommand
  bool verbose = false;
  int threads = 0;
  app.add_flag("-v,--verbose", verbose, "show the engine's diagnostic lines on standard error");
  app.add_option("--threads", threads, "threads for the data-parallel work (default: all cores)")
      ->check(CLI::Range(1, 1024));
  // CLI11 calls this once the options are read and before the selected subcommand's callback, so
  // the console and thread limit are set when the work starts. A threads value of 0 means the
  // option was absent.
  app.parse_complete_callback([&] {
    cli::console_init(verbose);
    if (threads > 0) engine_set_thread_limit(threads);
  });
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
  cli::add_watch_command(app, exit_code);
  cli::add_help_command(app, exit_code);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help: the help text on standard output
  } catch (const CLI::ParseError& e) {
    const std::vector<std::string> extras = app.remaining();
    // No subcommand was recognised but words are left over, so the message can name the first of
    // them.
    if (app.get_subcommands().empty() && !extras.empty()) {
      std::fprintf(stderr, "quenra-cli: unknown subcommand '%s' (quenra-cli help lists them)\n", extras[0].c_str());
      return 1;
    }
    return cli::usage_error(e);
  }
  return exit_code;
}
