// quenra-cli watch IN_DIR OUT_DIR: denoises each clip that arrives in a folder, one at a time,
// for render boxes without a screen. Clips already there are left alone; a new file is taken
// once its size has stopped changing, so a clip still being copied is not read half-written.
// Ctrl-C, SIGTERM and SIGHUP stop the watch; a running job ends as a valid shorter clip.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "engine/engine.h"
#include "filter_options.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

volatile std::sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

constexpr int kPollMs = 2000;       // between scans of the folder
constexpr int kStableSizeMs = 500;  // a new file's size must hold this long

struct WatchArgs {
  std::string input, output;
  FilterOptions filter;
};

// Sleeps ms unless a stop comes first; false when it did.
bool pause_unless_stopped(int ms) {
  for (int waited = 0; waited < ms && !g_stop; waited += 50) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !g_stop;
}

// The clip names in folder, in natural order so that a batch runs in take order.
std::vector<std::string> clip_names(const std::string& folder) {
  std::vector<std::string> clips;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (watch_folder_clip_name(name.c_str()) && entry.is_regular_file(error)) clips.push_back(name);
  }
  std::sort(clips.begin(), clips.end(),
            [](const std::string& a, const std::string& b) { return natural_name_compare(a.c_str(), b.c_str()) < 0; });
  return clips;
}

// -1 when the file cannot be measured.
int64_t size_of(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? -1 : int64_t(size);
}

bool is_folder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// name with "_denoised" before its last dot (when that dot is not its first character).
std::string denoised_name(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + "_denoised";
  return name.substr(0, dot) + "_denoised" + name.substr(dot);
}

int32_t stop_requested(int32_t, int32_t, void*) { return g_stop ? 1 : 0; }

// Denoises one clip and prints its line; the engine's result.
int denoise_one(const WatchArgs& a, const std::string& name) {
  const std::string input = (fs::path(a.input) / name).string();
  const std::string output = (fs::path(a.output) / denoised_name(name)).string();
  DenoiseParams p{};
  apply_filter_options(a.filter, p);
  const auto started = std::chrono::steady_clock::now();
  const int result = denoise_file(input.c_str(), output.c_str(), &p, stop_requested, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  JobReport job{};
  denoise_last_report(&job);
  if (result == engine_ok) {
    std::printf("watch: %s -> %s (%d frames in %.2f s)\n", name.c_str(), output.c_str(), job.frames, seconds);
  } else if (result == engine_cancelled) {
    std::printf("watch: %s stopped; the frames written so far are kept in %s\n", name.c_str(), output.c_str());
  } else {
    std::printf("watch: %s failed (error %d)%s%s\n", name.c_str(), result, job.failure[0] ? ": " : "", job.failure);
  }
  std::fflush(stdout);
  return result;
}

int run_watch(const WatchArgs& a) {
  if (!is_folder(a.input)) {
    std::fprintf(stderr, "watch: %s is not a folder\n", a.input.c_str());
    return 1;
  }
  // Outputs written into the watched folder would be taken as new clips.
  if (same_path_place(a.input.c_str(), a.output.c_str())) {
    std::fprintf(stderr, "watch: OUT_DIR must be another folder than IN_DIR\n");
    return 1;
  }
  std::error_code error;
  fs::create_directory(a.output, error);
  if (!is_folder(a.output)) {
    std::fprintf(stderr, "watch: cannot create the output folder %s\n", a.output.c_str());
    return 3;
  }
  constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
  decltype(std::signal(SIGINT, SIG_DFL)) previous[std::size(kStopSignals)];
  for (size_t i = 0; i < std::size(kStopSignals); ++i) previous[i] = std::signal(kStopSignals[i], on_stop);

  const std::vector<std::string> present = clip_names(a.input);
  std::set<std::string> seen(present.begin(), present.end());
  std::fprintf(stderr, "watch: watching %s (%zu clips already there are left alone); Ctrl-C stops\n", a.input.c_str(),
               present.size());
  int last = engine_ok;
  while (last != engine_cancelled && pause_unless_stopped(kPollMs)) {
    for (const std::string& name : clip_names(a.input)) {
      if (seen.count(name)) continue;
      const std::string path = (fs::path(a.input) / name).string();
      const int64_t before = size_of(path);
      if (!pause_unless_stopped(kStableSizeMs)) break;
      if (before <= 0 || size_of(path) != before) continue;  // still arriving: looked at again
      seen.insert(name);
      last = denoise_one(a, name);
      if (last == engine_cancelled) break;
    }
  }
  for (size_t i = 0; i < std::size(kStopSignals); ++i) std::signal(kStopSignals[i], previous[i]);
  std::fprintf(stderr, "watch: stopped\n");
  return last == engine_cancelled ? exit_code_from_result(last) : 0;
}

}  // namespace

void add_watch_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("watch", "Denoise each clip that arrives in a folder, one at a time, until Ctrl-C");
  auto a = std::make_shared<WatchArgs>();
  cmd->add_option("IN_DIR", a->input, "folder to watch (clips already there are left alone)")->required();
  cmd->add_option("OUT_DIR", a->output, "folder for the denoised clips (NAME_denoised.EXT)")->required();
  add_filter_options(cmd, a->filter);
  cmd->callback([a, &exit_code] { exit_code = run_watch(*a); });
}

}  // namespace cli
