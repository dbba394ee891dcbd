// quenra-cli denoise IN OUT: one job through the engine, with progress; Ctrl-C, SIGTERM and
// SIGHUP cancel it, leaving a valid shorter clip.
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "engine/engine.h"
#include "filter_options.h"
#include "progress.h"

namespace cli {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

struct DenoiseArgs {
  std::string input, output, format = "auto", dng_compression = "none", exr_compression = "none";
  int start = -1, end = -1;  // -1: not given
  float motion = 0;
  bool overwrite = false, no_overwrite = false, skip_bad_frames = false;
  FilterOptions filter;
};

// The range must hold frames of the clip: 0 or exit code 1 after one line. A clip that cannot
// be probed is left to the job, which reports it.
int check_range(const DenoiseArgs& a) {
  const int frames = probe_frame_count(a.input.c_str());
  if (frames < 0) return 0;
  const int start = a.start < 0 ? 0 : a.start, end = a.end < 0 ? frames : a.end;
  if (start >= frames) {
    std::fprintf(stderr, "denoise: --start %d is past the clip's last frame (%d)\n", start, frames - 1);
  } else if (end > frames) {
    std::fprintf(stderr, "denoise: --end %d is past the clip's end (%d frames)\n", end, frames);
  } else if (end <= start) {
    std::fprintf(stderr, "denoise: --start %d --end %d is an empty range\n", start, end);
  } else {
    return 0;
  }
  return 1;
}

// JobReport's noiseSource.
const char* noise_source_name(int source) {
  static const char* const names[] = {"default", "given", "profiled", "fitted", "bounded"};
  return source >= 0 && source < 5 ? names[source] : "default";
}

// The one line a finished job prints on standard output.
void print_summary(const JobReport& r, double seconds, const std::string& output) {
  std::printf(
      "denoise: %d frames in %.2f s (%.2f fps), mode %s, window %d, noise model %s (black %.0f, gain %.1f, "
      "read %.0f), output %s\n",
      r.frames, seconds, seconds > 0 ? r.frames / seconds : 0.0, mode_name(r.tfMode), r.windowSize,
      noise_source_name(r.noiseSource), double(r.noiseBlackLevel), double(r.noiseShotGain), double(r.noiseReadNoise),
      output.c_str());
}

// "auto" is the source's own family, except that a ".mov" output (any case) asks for a movie.
int format_code(const std::string& name, const std::string& output) {
  if (name == "auto") {
    std::string extension = std::filesystem::path(output).extension().string();
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".mov" ? 1 : 0;
  }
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
  p.motionAvg = a.motion;
  p.startFrame = a.start;
  p.endFrame = a.end;
  p.outputFormat = format_code(a.format, a.output);
  p.overwriteOutput = a.overwrite ? 1 : 0;
  if (const int usage = check_range(a)) return usage;
  p.dngCompression = a.dng_compression == "ljpeg" ? 1 : 0;
  p.skipBadFrames = a.skip_bad_frames ? 1 : 0;
  static const char* const kExrCompressions[] = {"none", "zip", "piz", "dwaa"};  // ExrCompression's order
  for (int i = 0; i < 4; ++i)
    if (a.exr_compression == kExrCompressions[i]) p.exrCompression = i;
  ProgressDisplay progress;
  const auto started = std::chrono::steady_clock::now();
  // A closed terminal or a service manager stopping the job asks for what Ctrl-C does: the
  // frames written so far stay a valid clip, and no temporary file is left.
  constexpr int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};
  decltype(std::signal(SIGINT, SIG_DFL)) previous[std::size(kCancelSignals)];
  for (size_t i = 0; i < std::size(kCancelSignals); ++i) previous[i] = std::signal(kCancelSignals[i], on_interrupt);
  const int result = denoise_file(a.input.c_str(), a.output.c_str(), &p, report, &progress);
  for (size_t i = 0; i < std::size(kCancelSignals); ++i) std::signal(kCancelSignals[i], previous[i]);
  progress.finish();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  JobReport job{};
  denoise_last_report(&job);
  if (result == engine_ok) {
    print_summary(job, seconds, a.output);
  } else if (result == engine_cancelled) {
    std::fprintf(stderr, "denoise: cancelled; the frames written so far are kept\n");
  } else if (job.failure[0] && !console_verbose()) {
    std::fprintf(stderr, "%s\n", job.failure);  // the verbose log has shown it already
  } else {
    std::fprintf(stderr, "denoise: failed (error %d)\n", result);
  }
  return exit_code_from_result(result);
}

}  // namespace

void add_denoise_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("denoise", "Denoise a RAW clip into a clip of the same family");
  auto a = std::make_shared<DenoiseArgs>();
  cmd->add_option("IN", a->input, "input clip")->required();
  cmd->add_option("OUT", a->output, "output: a folder for DNG and EXR sequences, a file otherwise")->required();
  add_filter_options(cmd, a->filter);
  cmd->add_option("--format", a->format,
                  "output: auto (the source's family, a ProRes RAW movie for a .mov output), same, prores, dng, "
                  "braw or cineform")
      ->check(CLI::IsMember({"auto", "same", "prores", "dng", "braw", "cineform"}));
  cmd->add_option("--start", a->start, "first frame of the range (default 0)")->check(CLI::NonNegativeNumber);
  cmd->add_option("--end", a->end, "end of the range, exclusive (default: the clip's end)")->check(above_zero());
  auto* overwrite = cmd->add_flag("-y,--overwrite", a->overwrite,
                                  "replace an existing movie, or the DNG sequence in the output folder");
  cmd->add_flag("-n,--no-overwrite", a->no_overwrite, "never overwrite an existing output (the default)")
      ->excludes(overwrite);
  cmd->add_option("--motion", a->motion, "measured motion in plane pixels (clamps the window)");
  cmd->add_option("--dng-compression", a->dng_compression,
                  "DNG output: none (default) or ljpeg (lossless JPEG tiles, same samples, smaller files)")
      ->check(CLI::IsMember({"none", "ljpeg"}));
  cmd->add_option("--exr-compression", a->exr_compression,
                  "EXR output of RGB clips: none (default), zip or piz (lossless), dwaa (lossy, small)")
      ->check(CLI::IsMember({"none", "zip", "piz", "dwaa"}));
  cmd->add_flag("--skip-bad-frames", a->skip_bad_frames,
                "go on past frames that cannot be read, leaving them out (exit 2 at the end); by default "
                "the output ends before the first one");
  cmd->callback([a, &exit_code] { exit_code = run_denoise(*a); });
}

}  // namespace cli
