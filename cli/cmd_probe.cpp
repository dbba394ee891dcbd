// quenra-cli probe CLIP [--json]: what the clip layer sees in a clip.
#include <cmath>
#include <cstdio>
#include <string>

#include "commands.h"
#include "engine/engine.h"

namespace cli {

namespace {

// ClipInfo's format code of DNG sequences, whose bits and CFA are shown.
constexpr int kDngSequence = 1;

const char* cfa_name(int cfa) {
  static const char* const names[] = {"RGGB", "GRBG", "GBRG", "BGGR"};
  return cfa >= 0 && cfa < 4 ? names[cfa] : "?";
}

// What probe shows: the clip as its reader sees it, and the camera its tags name.
struct ProbeFacts {
  std::string path;
  ClipInfo clip{};
  std::string make, model;
  int iso = 0;
};

// The sites of the delivered RGGB quad, as ClipInfo orders them.
constexpr const char* kSiteNames[4] = {"R", "Gr", "Gb", "B"};

// A level as the file states it: an integer, or with the fraction DNG rationals and averaged
// deltas can give.
std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", v);
  return text;
}

bool all_equal(const float (&v)[4]) { return v[0] == v[1] && v[1] == v[2] && v[2] == v[3]; }

// "8224" when every site shares the level, else "R 8200 Gr 8224 Gb 8224 B 8230".
std::string site_levels(const float (&v)[4]) {
  if (all_equal(v)) return number(v[0]);
  std::string text;
  for (int site = 0; site < 4; ++site)
    text += (site ? " " : "") + std::string(kSiteNames[site]) + " " + number(v[site]);
  return text;
}

void print_text(const ProbeFacts& f) {
  const ClipInfo& c = f.clip;
  std::printf("format:        %s (%d)\n", c.formatName, c.format);
  std::printf("dimensions:    %dx%d\n", c.width, c.height);
  std::printf("frames:        %d\n", c.frameCount);
  if (c.fps > 0) std::printf("fps:           %.3f\n", double(c.fps));
  if (c.hasWhiteBalance)
    std::printf("white balance: R/G %.4f, B/G %.4f\n", double(c.rOverG), double(c.bOverG));
  else
    std::printf("white balance: none\n");
  if (c.format == kDngSequence) {
    std::printf("DNG:           %d-bit, CFA %s (%d), first file %s\n", c.bits, cfa_name(c.cfa), c.cfa,
                *c.firstFile ? c.firstFile : "-");
  }
  if (c.hasLevels) {
    std::printf("black level:   %s (16-bit), %s in the file's %d bits\n", site_levels(c.black).c_str(),
                site_levels(c.fileBlack).c_str(), c.fileBits);
    std::printf("white level:   %s (16-bit), %s in the file's %d bits\n", number(c.white).c_str(),
                number(c.fileWhite).c_str(), c.fileBits);
  } else {
    std::printf("black level:   (unknown)\nwhite level:   (unknown)\n");
  }
  char camera[512];
  camera_display_name(f.make.c_str(), f.model.c_str(), camera, sizeof camera);
  std::printf("camera:        %s\n", *camera ? camera : "(unknown)");
  if (f.iso > 0)
    std::printf("ISO:           %d\n", f.iso);
  else
    std::printf("ISO:           (unknown)\n");
}

// Length of the well-formed UTF-8 sequence at text[i], or 0.
size_t utf8_length(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return k < text.size() ? uint8_t(text[k]) : uint8_t(0); };
  const uint8_t lead = byte(i);
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return length;
}

// A JSON string. Camera tags and paths are bytes of no promised encoding: well-formed UTF-8
// passes through, any other byte is taken as Latin-1 and escaped.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = uint8_t(text[i]);
    char escape[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x80) {
      out += char(c);
    } else if (const size_t n = c >= 0x80 ? utf8_length(text, i) : 0; n > 0) {
      out.append(text, i, n);
      i += n;
      continue;
    } else {
      std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
      out += escape;
    }
    ++i;
  }
  return out + "\"";
}

std::string json_sites(const float (&v)[4]) {
  std::string out = "{";
  for (int site = 0; site < 4; ++site)
    out += std::string(site ? ", " : "") + "\"" + kSiteNames[site] + "\": " + number(v[site]);
  return out + "}";
}

std::string json_text_or_null(const std::string& text) { return text.empty() ? "null" : json_string(text); }

void print_json(const ProbeFacts& f) {
  std::string out = "{";
  const auto field = [&](const char* key, const std::string& value) {
    out += std::string(out.size() > 1 ? ", " : "") + "\"" + key + "\": " + value;
  };
  const ClipInfo& c = f.clip;
  const bool dng = c.format == kDngSequence;
  field("path", json_string(f.path));
  field("format", json_string(c.formatName));
  field("format_code", std::to_string(c.format));
  field("width", std::to_string(c.width));
  field("height", std::to_string(c.height));
  field("frames", std::to_string(c.frameCount));
  field("fps", c.fps > 0 ? number(c.fps) : "null");
  field("bits", dng ? std::to_string(c.bits) : "null");
  field("cfa", dng ? json_string(cfa_name(c.cfa)) : "null");
  field("black", c.hasLevels ? json_sites(c.black) : "null");
  field("white", c.hasLevels ? number(c.white) : "null");
  field("black_file", c.hasLevels ? json_sites(c.fileBlack) : "null");
  field("white_file", c.hasLevels ? number(c.fileWhite) : "null");
  field("white_balance", c.hasWhiteBalance
                             ? "{\"r_over_g\": " + number(c.rOverG) + ", \"b_over_g\": " + number(c.bOverG) + "}"
                             : "null");
  field("make", json_text_or_null(f.make));
  field("model", json_text_or_null(f.model));
  field("iso", f.iso > 0 ? std::to_string(f.iso) : "null");
  std::printf("%s}\n", out.c_str());
}

int run_probe(const std::string& clip, bool json) {
  ProbeFacts f;
  f.path = clip;
  if (probe_clip_info(clip.c_str(), &f.clip) != 0) {
    if (f.clip.format < 0)
      std::fprintf(stderr, "probe: not a recognised clip: %s\n", clip.c_str());
    else
      std::fprintf(stderr, "probe: cannot open %s (%s)\n", clip.c_str(), f.clip.formatName);
    return exit_code_from_result(engine_input_error);
  }
  char make[256] = "", model[256] = "";
  // A failed probe leaves both empty and iso 0, which reads as unknown like a clip without tags.
  (void)probe_camera_make_model(clip.c_str(), make, sizeof make, model, sizeof model, &f.iso);
  f.make = make;
  f.model = model;
  if (json)
    print_json(f);
  else
    print_text(f);
  return 0;
}

}  // namespace

void add_probe_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand(
      "probe", "Show format, geometry, frame count, white balance, black and white levels, camera and ISO of a clip");
  auto clip = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  cmd->add_option("CLIP", *clip, "clip: movie file, DNG folder or one DNG of a sequence")->required();
  cmd->add_flag("--json", *json, "print one JSON object instead of lines (unknown facts are null)");
  cmd->callback([clip, json, &exit_code] { exit_code = run_probe(*clip, *json); });
}

}  // namespace cli
