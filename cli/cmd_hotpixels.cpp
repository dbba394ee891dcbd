// quenra-cli hotpixels CLIP OUT.hpxl --iso N: the hot pixels of a lens-capped clip as an HPXL
// profile that denoise --hot-pixels reads back for jobs shot at a similar ISO.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"
#include "cli/commands.h"
#include "engine/engine.h"
#include "engine/fixed_pattern.h"

namespace cli {

namespace {

struct HotPixelsArgs {
  std::string clip, output;
  int iso = 0;
};

// Whether writing output would replace the clip or a file of its sequence directory.
bool overwrites_clip(const std::string& clip, const std::string& output) {
  std::error_code clip_error, output_error, kind_error;
  const auto clip_place = std::filesystem::weakly_canonical(clip, clip_error);
  const auto output_place = std::filesystem::weakly_canonical(output, output_error);
  if (clip_error || output_error) return false;
  return output_place == clip_place ||
         (std::filesystem::is_directory(clip_place, kind_error) && output_place.parent_path() == clip_place);
}

int run_hotpixels(const HotPixelsArgs& a) {
  if (overwrites_clip(a.clip, a.output)) {
    std::fprintf(stderr, "hotpixels: %s would overwrite the clip %s\n", a.output.c_str(), a.clip.c_str());
    return exit_code_from_result(engine_output_error);
  }
  HotPixelList list;
  if (hotpixel_list_from_clip(a.clip.c_str(), a.iso, &list) != 0) {
    std::fprintf(stderr, "hotpixels: cannot estimate hot pixels from %s\n", a.clip.c_str());
    return exit_code_from_result(engine_input_error);
  }
  const auto bytes = hotpixel_profile_encode(std::span<const HotPixelList>(&list, 1));
  if (bytes.empty() || !base::write_file_atomic(a.output, bytes)) {
    std::fprintf(stderr, "hotpixels: cannot write %s\n", a.output.c_str());
    return exit_code_from_result(engine_output_error);
  }
  std::printf("hotpixels: %zu hot pixels at ISO %d written to %s\n", list.rows.size(), a.iso, a.output.c_str());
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
