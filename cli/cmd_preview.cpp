// quenra-cli preview CLIP FRAME OUT.mov: one frame denoised as `denoise` would (the same
// defaults and filter options) into a one-frame ProRes RAW movie, optionally with before/after
// PNGs for a quick look.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "commands.h"
#include "engine/engine.h"
#include "filter_options.h"
#include "png_preview.h"

namespace cli {

namespace {

// An empty png means that no PNGs were asked for; otherwise it is the prefix of both PNG paths.
struct PreviewArgs {
  std::string input, output, png;
  int frame = 0;
  FilterOptions filter;
};

// The frame as a half-size PNG with the clip's white balance.
bool write_look(const std::string& clip, int frame, const std::string& png_path) {
  int width = 0, height = 0;
  // This function owns the returned buffer and has to free it once the PNG is written. A null
  // buffer returns early with nothing to free.
  uint16_t* mosaic = read_mosaic_frame(clip.c_str(), frame, &width, &height);
  if (!mosaic) return false;
  PreviewLook look;
  (void)probe_white_balance(clip.c_str(), &look.r_gain, &look.b_gain);
  const bool written = write_png_preview(png_path, mosaic, width, height, look);
  std::free(mosaic);
  return written;
}

int run_preview(const PreviewArgs& a) {
  if (const int usage = check_frame_index("preview", "FRAME", a.input, a.frame)) return usage;
  // Zeroed first, then filled from the parsed filter options before the engine sees it.
  DenoiseParams p{};
  apply_filter_options(a.filter, p);
  const int result = preview(a.input.c_str(), a.frame, &p, a.output.c_str());
  if (result != engine_ok) {
    std::fprintf(stderr, "preview: failed (error %d)\n", result);
    return exit_code_from_result(result);
  }
  // Printed before the PNGs are tried, because the movie is complete by now and stays on disk even
  // if they fail.
  std::printf("preview: wrote %s\n", a.output.c_str());
  if (a.png.empty()) return 0;
  const std::string before = a.png + "_before.png", after = a.png + "_after.png";
  // The second picture is read back from the movie just written, so this has to follow a
  // successful preview. That movie holds a single frame: for FRAME 120 the "before" picture is
  // frame 120 of the clip and the "after" picture is frame 0 of the output. If the first fails,
  // the second is not tried.
  if (!write_look(a.input, a.frame, before) || !write_look(a.output, 0, after)) {
    std::fprintf(stderr, "preview: cannot write %s and %s\n", before.c_str(), after.c_str());
    return exit_code_from_result(engine_output_error);
  }
  std::printf("preview: wrote %s and %s\n", before.c_str(), after.c_str());
  return 0;
}

}  // namespace

void add_preview_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("preview", "Denoise one frame into a one-frame ProRes RAW movie");
  auto a = std::make_shared<PreviewArgs>();
  cmd->add_option("CLIP", a->input, "input clip")->required();
  cmd->add_option("FRAME", a->frame, "frame index, from 0")->required();
  cmd->add_option("OUT", a->output, "output movie (.mov)")->required();
  // Binds the filter options to a->filter, which run_preview later turns into DenoiseParams.
  add_filter_options(cmd, a->filter);
  cmd->add_option("--png", a->png, "also write PREFIX_before.png and PREFIX_after.png");
  cmd->callback([a, &exit_code] { exit_code = run_preview(*a); });
}

}  // namespace cli
