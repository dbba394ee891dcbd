// quenra-cli compare REFERENCE CLIP: raw-domain PSNR (16-bit peak) of a clip against its clean
// frames, and optional PNG previews of one frame.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/png_preview.h"
#include "engine/engine.h"

namespace cli {

namespace {

struct CompareArgs {
  std::string reference, clip, png;
  int png_frame = 0;
  int border = 16;
};

int run_compare(const CompareArgs& a) {
  ClipReader ref{}, test{};
  if (clip_open(&ref, a.reference.c_str()) != 0 || clip_open(&test, a.clip.c_str()) != 0) {
    clip_close(&ref);
    std::fprintf(stderr, "compare: cannot open %s or %s\n", a.reference.c_str(), a.clip.c_str());
    return exit_code_from_result(engine_input_error);
  }
  const int width = ref.width, height = ref.height;
  const int frames = ref.frame_count;
  int result = 0;
  if (test.width != width || test.height != height) {
    std::fprintf(stderr, "compare: sizes differ (%dx%d vs %dx%d)\n", width, height, test.width, test.height);
    result = exit_code_from_result(engine_input_error);
  } else if (test.frame_count != frames) {
    std::fprintf(stderr, "compare: frame counts differ (%d vs %d)\n", frames, test.frame_count);
    result = exit_code_from_result(engine_input_error);
  } else if (!a.png.empty() && (a.png_frame < 0 || a.png_frame >= frames)) {
    std::fprintf(stderr, "compare: --png-frame %d is not a frame of %s (0 to %d)\n", a.png_frame, a.clip.c_str(),
                 frames - 1);
    result = 1;
  }
  std::vector<uint16_t> r(size_t(width) * size_t(height)), t(r.size());
  PreviewLook look;
  (void)clip_probe_wb(a.clip.c_str(), &look.r_gain, &look.b_gain);  // as-shot white balance, else neutral
  double mse_sum = 0;
  int measured = 0;
  for (int f = 0; result == 0 && f < frames; ++f) {
    if (clip_read_frame(&ref, r.data()) != 0 || clip_read_frame(&test, t.data()) != 0) {
      std::fprintf(stderr, "compare: cannot read frame %d\n", f);
      result = exit_code_from_result(engine_input_error);
      break;
    }
    // The border is left out: filters treat it differently from the picture.
    double sq = 0;
    size_t n = 0;
    for (int y = a.border; y < height - a.border; ++y) {
      for (int x = a.border; x < width - a.border; ++x) {
        const double d = double(r[size_t(y) * size_t(width) + size_t(x)]) - double(t[size_t(y) * size_t(width) + size_t(x)]);
        sq += d * d;
        ++n;
      }
    }
    mse_sum += n ? sq / double(n) : 0;
    ++measured;
    if (!a.png.empty() && f == a.png_frame && !write_png_preview(a.png, t.data(), width, height, look)) {
      std::fprintf(stderr, "compare: cannot write %s\n", a.png.c_str());
      result = exit_code_from_result(engine_output_error);
    }
  }
  clip_close(&ref);
  clip_close(&test);
  if (result != 0) return result;
  const double mse = measured ? mse_sum / measured : 0;
  const double psnr = mse > 0 ? 10.0 * std::log10(65535.0 * 65535.0 / mse) : INFINITY;
  std::printf("%s: PSNR %.2f dB over %d frames (raw, 16-bit peak)\n", a.clip.c_str(), psnr, measured);
  return 0;
}

}  // namespace

void add_compare_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("compare", "Raw-domain PSNR of a clip against reference frames");
  auto a = std::make_shared<CompareArgs>();
  cmd->add_option("REFERENCE", a->reference, "clean reference clip")->required();
  cmd->add_option("CLIP", a->clip, "clip to measure")->required();
  auto* png = cmd->add_option("--png", a->png, "also write a PNG preview of one frame of CLIP");
  cmd->add_option("--png-frame", a->png_frame, "frame of the preview (default 0)")->needs(png);
  cmd->callback([a, &exit_code] { exit_code = run_compare(*a); });
}

}  // namespace cli
