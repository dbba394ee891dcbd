// quenra-cli compare REFERENCE CLIP: raw-domain PSNR (16-bit peak) of a clip against its clean
// frames, and optional PNG previews of one frame.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "engine/engine.h"
#include "png_preview.h"

namespace cli {

namespace {

// Measures how far a clip is from its reference by reading both frame by frame in step and turning
// the mean squared error into one PSNR figure. The command fills the arguments while parsing, and
// its callback then runs the comparison and stores the exit code. Mismatched clips or a bad
// preview frame set a non-zero result, which keeps the read loop from starting. The preview is
// written inside the same loop, from the samples just measured.
struct CompareArgs {
  std::string reference, clip, png;
  int png_frame = 0;
  int border = 16;
};

int run_compare(const CompareArgs& a) {
  ClipInfo ref{}, test{};
  const std::unique_ptr<EngineClip, decltype(&engine_clip_close)> ref_clip(engine_clip_open(a.reference.c_str(), &ref),
                                                                           &engine_clip_close);
  // Opened only once the reference is open. A null unique_ptr does not call its deleter, so either
  // failure cleans up by itself.
  const std::unique_ptr<EngineClip, decltype(&engine_clip_close)> test_clip(
      ref_clip ? engine_clip_open(a.clip.c_str(), &test) : nullptr, &engine_clip_close);
  if (!ref_clip || !test_clip) {
    std::fprintf(stderr, "compare: cannot open %s or %s\n", a.reference.c_str(), a.clip.c_str());
    return exit_code_from_result(engine_input_error);
  }
  const int width = ref.width, height = ref.height;
  const int frames = ref.frameCount;
  int result = 0;
  if (test.width != width || test.height != height) {
    std::fprintf(stderr, "compare: sizes differ (%dx%d vs %dx%d)\n", width, height, test.width, test.height);
    result = exit_code_from_result(engine_input_error);
  } else if (test.frameCount != frames) {
    std::fprintf(stderr, "compare: frame counts differ (%d vs %d)\n", frames, test.frameCount);
    result = exit_code_from_result(engine_input_error);
  } else if (!a.png.empty() && (a.png_frame < 0 || a.png_frame >= frames)) {
    std::fprintf(stderr, "compare: --png-frame %d is not a frame of %s (0 to %d)\n", a.png_frame, a.clip.c_str(),
                 frames - 1);
    result = 1;
  }
  std::vector<uint16_t> r(size_t(width) * size_t(height)), t(r.size());
  PreviewLook look;
  (void)probe_white_balance(a.clip.c_str(), &look.r_gain, &look.b_gain);  // as-shot white balance, else neutral
  double mse_sum = 0;
  int measured = 0;
  // The reads take no index, so both clips must be read once per pass to stay on the same frame.
  // Any non-zero result ends the loop.
  for (int f = 0; result == 0 && f < frames; ++f) {
    if (engine_clip_read(ref_clip.get(), r.data()) != 0 || engine_clip_read(test_clip.get(), t.data()) != 0) {
      std::fprintf(stderr, "compare: cannot read frame %d\n", f);
      result = exit_code_from_result(engine_input_error);
      break;
    }
    // The border is left out: filters treat it differently from the picture.
    double sq = 0;
    size_t n = 0;
    // With the border of 16, a 1920-wide frame is measured over x = 16 to 1903.
    for (int y = a.border; y < height - a.border; ++y) {
      for (int x = a.border; x < width - a.border; ++x) {
        const double d =
            double(r[size_t(y) * size_t(width) + size_t(x)]) - double(t[size_t(y) * size_t(width) + size_t(x)]);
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
  if (result != 0) return result;
  // Errors are averaged before the logarithm, not the decibels after it: frame errors of 100 and
  // 300 average 200, giving 73.32 dB, whereas averaging the two PSNRs would give 73.94.
  const double mse = measured ? mse_sum / measured : 0;
  // Identical samples give a zero error, which would divide by zero, so they report infinity.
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
  // The parser rejects --png-frame without --png; its range is checked in run_compare, once the
  // frame count is known.
  cmd->add_option("--png-frame", a->png_frame, "frame of the preview (default 0)")->needs(png);
  // Capturing the shared pointer by value keeps the arguments alive after this function returns;
  // exit_code is held by reference and must outlive parsing.
  cmd->callback([a, &exit_code] { exit_code = run_compare(*a); });
}

}  // namespace cli
