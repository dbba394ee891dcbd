// quenra-cli frame CLIP INDEX OUT.pgm: one delivered 16-bit mosaic as a binary PGM.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "engine/engine.h"
#include "filter_options.h"

namespace cli {

namespace {

// Decodes one frame of a clip and saves it as a binary PGM, building the whole file in memory
// before a single write. The output path and the index are checked first, so a plain usage mistake
// costs no decoding. Each failure prints one line and returns its own exit code, which the
// command's callback passes on.
int run_frame(const std::string& clip, int index, const std::string& out) {
  std::error_code error;
  // The error_code overload returns false instead of throwing when the path does not exist yet,
  // the usual case for a new file.
  if (std::filesystem::is_directory(out, error)) {
    std::fprintf(stderr, "frame: output is a directory: %s\n", out.c_str());
    return exit_code_from_result(engine_output_error);
  }
  if (const int usage = check_frame_index("frame", "INDEX", clip, index)) return usage;
  int width = 0, height = 0;
  // The caller owns the returned buffer, and free releases it on every return path.
  const std::unique_ptr<uint16_t, decltype(&std::free)> frame(read_mosaic_frame(clip.c_str(), index, &width, &height),
                                                              &std::free);
  if (!frame) {
    std::fprintf(stderr, "frame: cannot read frame %d of %s\n", index, clip.c_str());
    return exit_code_from_result(engine_input_error);
  }
  // A maximum value of 65535 makes readers expect two bytes per sample; a 4096 x 2160 frame gets
  // the size line "4096 2160".
  const std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n65535\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  const size_t samples = size_t(width) * size_t(height);
  bytes.reserve(bytes.size() + 2 * samples);
  for (size_t i = 0; i < samples; ++i) {  // PGM samples above 255 are big-endian
    // High byte first: 0x1234 is stored as 0x12, 0x34 whatever the host's byte order.
    bytes.push_back(uint8_t(frame.get()[i] >> 8));
    bytes.push_back(uint8_t(frame.get()[i] & 0xff));
  }
  if (save_file(out.c_str(), bytes.data(), bytes.size()) != 0) {
    std::fprintf(stderr, "frame: cannot write %s\n", out.c_str());
    return exit_code_from_result(engine_output_error);
  }
  std::printf("frame %d of %s: %dx%d 16-bit mosaic written to %s\n", index, clip.c_str(), width, height, out.c_str());
  return 0;
}

}  // namespace

void add_frame_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("frame", "Write one delivered mosaic frame as a 16-bit PGM");
  struct Args {
    std::string clip, out;
    int index = 0;
  };
  // Shared with the callback, which runs after this function has returned.
  auto args = std::make_shared<Args>();
  cmd->add_option("CLIP", args->clip, "clip to read")->required();
  cmd->add_option("INDEX", args->index, "frame index, from 0")->required();
  cmd->add_option("OUT", args->out, "output .pgm file")->required();
  cmd->callback([args, &exit_code] { exit_code = run_frame(args->clip, args->index, args->out); });
}

}  // namespace cli
