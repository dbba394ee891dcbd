// quenra-cli raw-to-dng RAW DIR: frames made outside the project (benchmark scenes) as a
// CinemaDNG sequence, written the way make-test-clip writes its clean frames.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "cli/commands.h"
#include "codecs/tiff_writer.h"
#include "engine/engine.h"

namespace cli {

namespace {

struct RawToDngArgs {
  std::string input, directory;
  int width = 0, height = 0;
  uint32_t black = 0;
  std::vector<float> neutral;
  uint32_t white = 65535;
};

int fail(const char* what, const std::string& path, int engine_result) {
  std::fprintf(stderr, "raw-to-dng: %s %s\n", what, path.c_str());
  return exit_code_from_result(engine_result);
}

int run_raw_to_dng(const RawToDngArgs& a) {
  const size_t frame_samples = size_t(a.width) * size_t(a.height);
  const size_t frame_bytes = 2 * frame_samples;
  std::vector<uint8_t> raw;
  if (!base::read_file(a.input, raw)) return fail("cannot read", a.input, engine_input_error);
  if (raw.empty() || raw.size() % frame_bytes != 0) {
    return fail("size is not a whole number of frames of the given geometry:", a.input, engine_input_error);
  }
  if (!base::make_directory(a.directory)) return fail("cannot create directory", a.directory, engine_output_error);

  tiff::DngFrameDescription description;
  description.width = a.width;
  description.height = a.height;
  description.black_level = a.black;
  description.white_level = a.white;
  for (size_t c = 0; c < 3; ++c) description.as_shot_neutral[c] = a.neutral[c];
  const size_t frames = raw.size() / frame_bytes;
  std::vector<uint16_t> samples(frame_samples);
  for (size_t f = 0; f < frames; ++f) {
    const uint8_t* bytes = raw.data() + f * frame_bytes;
    for (size_t i = 0; i < frame_samples; ++i) samples[i] = uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    char name[32];
    std::snprintf(name, sizeof name, "frame_%06zu.dng", f);
    const std::string path = base::path_join(a.directory, name);
    if (!base::write_file_atomic(path, tiff::build_dng_frame(description, samples.data()))) {
      return fail("cannot write", path, engine_output_error);
    }
  }
  std::printf("raw-to-dng: %zu frames %dx%d written to %s\n", frames, a.width, a.height, a.directory.c_str());
  return 0;
}

}  // namespace

void add_raw_to_dng_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("raw-to-dng", "Write 16-bit RGGB frames from a raw file as a DNG sequence");
  auto a = std::make_shared<RawToDngArgs>();
  const tiff::DngFrameDescription defaults;
  a->neutral.assign(defaults.as_shot_neutral, defaults.as_shot_neutral + 3);
  cmd->add_option("RAW", a->input, "frames of WIDTH x HEIGHT little-endian 16-bit RGGB samples, back to back")
      ->required();
  cmd->add_option("DIR", a->directory, "output directory (created; its parent must exist)")->required();
  cmd->add_option("--width", a->width, "mosaic width, even")->required()->check(CLI::Range(2, 32768));
  cmd->add_option("--height", a->height, "mosaic height, even")->required()->check(CLI::Range(2, 32768));
  cmd->add_option("--black", a->black, "black level, 16-bit code values")->check(CLI::Range(0, 65534));
  cmd->add_option("--neutral", a->neutral, "AsShotNeutral R,G,B")
      ->delimiter(',')
      ->expected(3)
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  cmd->add_option("--white", a->white, "white level, 16-bit code values, above the black level")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  cmd->callback([a, &exit_code] {
    if (a->width % 2 || a->height % 2) {
      std::fprintf(stderr, "raw-to-dng: width and height must be even\n");
      exit_code = 1;
      return;
    }
    if (a->white <= a->black) {
      std::fprintf(stderr, "raw-to-dng: the white level must be above the black level\n");
      exit_code = 1;
      return;
    }
    exit_code = run_raw_to_dng(*a);
  });
}

}  // namespace cli
