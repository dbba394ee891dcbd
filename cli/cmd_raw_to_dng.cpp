// quenra-cli raw-to-dng RAW DIR: frames made outside the project (benchmark scenes) as a
// CinemaDNG sequence, written the way make-test-clip writes its clean frames.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "engine/engine.h"

namespace cli {

namespace {

// The neutral is empty here and gets its three default values when the command is registered;
// run_raw_to_dng indexes all three.
struct RawToDngArgs {
  std::string input, directory;
  int width = 0, height = 0;
  uint32_t black = 0;
  std::vector<float> neutral;
  uint32_t white = 65535;
};

// Prints the phrase followed by the path and returns the exit code, so a caller can report and
// leave in one statement.
int fail(const char* what, const std::string& path, int engine_result) {
  std::fprintf(stderr, "raw-to-dng: %s %s\n", what, path.c_str());
  return exit_code_from_result(engine_result);
}

// The file's little-endian 16-bit samples, read in place; false when it cannot be read. A file
// of an odd size gives no samples: it holds no whole frame.
bool read_samples(const std::string& path, std::vector<uint16_t>& samples) {
  samples.clear();
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  // The file was opened at its end, so the position is its size in bytes. A file that did not open
  // gives -1.
  const std::streamoff size = file ? std::streamoff(file.tellg()) : -1;
  if (size < 0) return false;
  // Success with no samples makes the caller report a wrong size instead of an unreadable file.
  if (size % 2 != 0) return true;
  samples.resize(size_t(size) / 2);
  file.seekg(0);
  if (!file.read(reinterpret_cast<char*>(samples.data()), size)) return false;
  // File bytes 34 12 mean 0x1234, but a big-endian host loads them as 0x3412; swapping the halves
  // restores the value. Little-endian hosts need no pass over the data.
  if constexpr (std::endian::native == std::endian::big) {
    for (uint16_t& v : samples) v = uint16_t(v >> 8 | v << 8);
  }
  return true;
}

int run_raw_to_dng(const RawToDngArgs& a) {
  // The option ranges keep both sides at 2 or more, so the remainder and the division below never
  // divide by zero.
  const size_t frame_samples = size_t(a.width) * size_t(a.height);
  std::vector<uint16_t> samples;
  if (!read_samples(a.input, samples)) return fail("cannot read", a.input, engine_input_error);
  // Emptiness needs its own test because 0 % n is 0. At 1920x1080 a frame is 2073600 samples, so a
  // file of 5184000 samples holds 2.5 frames and is refused.
  if (samples.empty() || samples.size() % frame_samples != 0) {
    return fail("size is not a whole number of frames of the given geometry:", a.input, engine_input_error);
  }
  DngSequenceSettings settings;
  dng_sequence_defaults(&settings);
  settings.blackLevel = a.black;
  settings.whiteLevel = a.white;
  for (size_t c = 0; c < 3; ++c) settings.asShotNeutral[c] = a.neutral[c];
  const size_t frames = samples.size() / frame_samples;
  // The count is passed on as an int, so a larger one has to be refused before the cast.
  if (frames > size_t(INT32_MAX)) return fail("holds too many frames:", a.input, engine_input_error);
  if (const int result =
          write_dng_sequence(a.directory.c_str(), samples.data(), int(frames), a.width, a.height, &settings);
      result != 0) {
    console_show_last_engine_line();  // the engine's line names the file
    return exit_code_from_result(result);
  }
  std::printf("raw-to-dng: %zu frames %dx%d written to %s\n", frames, a.width, a.height, a.directory.c_str());
  return 0;
}

}  // namespace

void add_raw_to_dng_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("raw-to-dng", "Write 16-bit RGGB frames from a raw file as a DNG sequence");
  auto a = std::make_shared<RawToDngArgs>();
  DngSequenceSettings defaults;
  dng_sequence_defaults(&defaults);
  // Filled before the option is added, so that the help shows the engine's default and the vector
  // has three values even without --neutral.
  a->neutral.assign(defaults.asShotNeutral, defaults.asShotNeutral + 3);
  cmd->add_option("RAW", a->input, "frames of WIDTH x HEIGHT little-endian 16-bit RGGB samples, back to back")
      ->required();
  cmd->add_option("DIR", a->directory, "output directory (created; its parent must exist)")->required();
  cmd->add_option("--width", a->width, "mosaic width, even")->required()->check(CLI::Range(2, 32768));
  cmd->add_option("--height", a->height, "mosaic height, even")->required()->check(CLI::Range(2, 32768));
  // Stops at 65534 so that at least one white level, 65535, remains above it.
  cmd->add_option("--black", a->black, "black level, 16-bit code values")->check(CLI::Range(0, 65534));
  cmd->add_option("--neutral", a->neutral, "AsShotNeutral R,G,B")
      ->delimiter(',')
      ->expected(3)
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  cmd->add_option("--white", a->white, "white level, 16-bit code values, above the black level")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  // Holds the rules that a range check on one option cannot express: even sides and the order of
  // the two levels. A breach sets exit code 1, for usage, and returns before the input is opened.
  cmd->callback([a, &exit_code] {
    if (a->width % 2 || a->height % 2) {
      std::fprintf(stderr, "raw-to-dng: width and height must be even\n");
      exit_code = 1;
      return;
    }
    // Equal levels are refused too, as they would leave no range between black and white.
    if (a->white <= a->black) {
      std::fprintf(stderr, "raw-to-dng: the white level must be above the black level\n");
      exit_code = 1;
      return;
    }
    exit_code = run_raw_to_dng(*a);
  });
}

}  // namespace cli
