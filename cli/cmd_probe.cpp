// quenra-cli probe CLIP: what the clip layer sees in a clip.
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "engine/engine.h"

namespace cli {

namespace {

const char* format_name(int format) {
  switch (format) {
    case prores_raw_mov: return "ProRes RAW movie";
    case dng_sequence: return "DNG sequence";
    case braw: return "Blackmagic RAW";
    case canon_crm: return "Canon Cinema RAW Light";
    case arriraw: return "ARRIRAW";
    case mxf: return "MXF";
    case unsupported_raw: return "unsupported RAW";
    case cineform_mov: return "CineForm movie";
    case zraw: return "ZRAW";
    default: return "unrecognised";
  }
}

const char* cfa_name(int cfa) {
  static const char* const names[] = {"RGGB", "GRBG", "GBRG", "BGGR"};
  return cfa >= 0 && cfa < 4 ? names[cfa] : "?";
}

int run_probe(const std::string& clip) {
  const int format = detect_clip_format(clip.c_str());
  if (format < 0) {
    std::fprintf(stderr, "probe: not a recognised clip: %s\n", clip.c_str());
    return exit_code_from_result(engine_input_error);
  }
  ClipReader reader{};
  if (clip_open(&reader, clip.c_str()) != 0) {
    std::fprintf(stderr, "probe: cannot open %s (%s)\n", clip.c_str(), format_name(format));
    return exit_code_from_result(engine_input_error);
  }
  float r_over_g = 1.0f, b_over_g = 1.0f;
  const bool has_wb = clip_probe_wb(clip.c_str(), &r_over_g, &b_over_g) == 0;
  std::printf("format:        %s (%d)\n", format_name(format), format);
  std::printf("dimensions:    %dx%d\n", reader.width, reader.height);
  std::printf("frames:        %d\n", reader.frame_count);
  if (reader.fps > 0) std::printf("fps:           %.3f\n", double(reader.fps));
  if (has_wb) std::printf("white balance: R/G %.4f, B/G %.4f\n", double(r_over_g), double(b_over_g));
  else std::printf("white balance: none\n");
  int bits = 0, cfa = 0;
  const char* first = nullptr;
  if (clip_dng_info(&reader, &bits, &cfa, &first) == 0) {
    std::printf("DNG:           %d-bit, CFA %s (%d), first file %s\n", bits, cfa_name(cfa), cfa, first ? first : "-");
  }
  clip_close(&reader);
  char camera[256] = "";
  int iso = 0;
  // A failed probe leaves camera empty and iso 0, which reads as unknown like a clip without tags.
  (void)probe_camera_metadata(clip.c_str(), camera, sizeof camera, &iso);
  std::printf("camera:        %s\n", camera[0] ? camera : "(unknown)");
  if (iso > 0) std::printf("ISO:           %d\n", iso);
  else std::printf("ISO:           (unknown)\n");
  return 0;
}

}  // namespace

void add_probe_command(CLI::App& app, int& exit_code) {
  auto* cmd =
      app.add_subcommand("probe", "Show format, geometry, frame count, white balance, camera and ISO of a clip");
  auto clip = std::make_shared<std::string>();
  cmd->add_option("CLIP", *clip, "clip: movie file, DNG folder or one DNG of a sequence")->required();
  cmd->callback([clip, &exit_code] { exit_code = run_probe(*clip); });
}

}  // namespace cli
