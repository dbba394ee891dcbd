// The output stage: DNG sequences written through output_open / output_write_frame and read
// back, frame naming, refusals to overwrite the input, kinds not built, and write failures.
#include "engine/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/peers.h"

namespace {

using testsupport::DngFixture;

constexpr int kWidth = 24, kHeight = 16;

// A source sequence of 12-bit frames with the given names, each frame different.
std::string write_sequence(const std::string& tag, const std::vector<std::string>& names, int cfa) {
  const std::string dir = testsupport::make_temp_dir(tag) + "/source";
  EXPECT_TRUE(base::make_directory(dir));
  DngFixture f;
  f.width = kWidth;
  f.height = kHeight;
  f.bits = 12;
  f.cfa = cfa;
  f.black_level = 128;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto samples = testsupport::random_mosaic(kWidth, kHeight, 12, uint32_t(i + 1));
    EXPECT_TRUE(testsupport::write_bytes(dir + "/" + names[i], testsupport::make_dng_fixture(f, samples)));
  }
  return dir;
}

DenoiseParams params_for(int output_format) {
  DenoiseParams p{};
  p.outputFormat = output_format;
  return p;
}

struct OpenClip {
  ClipReader reader{};
  explicit OpenClip(const std::string& path) { EXPECT_EQ(clip_open(&reader, path.c_str()), 0) << path; }
  ~OpenClip() { clip_close(&reader); }
};

std::vector<std::vector<uint16_t>> read_all_frames(const std::string& path) {
  OpenClip clip(path);
  std::vector<std::vector<uint16_t>> frames;
  std::vector<uint16_t> frame(size_t(kWidth) * kHeight);
  while (clip_read_frame(&clip.reader, frame.data()) == 0) frames.push_back(frame);
  return frames;
}

std::vector<std::string> sorted_names(const std::string& dir) {
  std::vector<std::string> names;
  EXPECT_TRUE(base::list_directory(dir, names)) << dir;
  std::sort(names.begin(), names.end());
  return names;
}

// output_open with its standard-error line.
int open_capturing(OutputState& state, const std::string& input, const std::string& output, const ClipReader& reader,
                   int output_format, std::string* message) {
  const DenoiseParams params = params_for(output_format);
  testing::internal::CaptureStderr();
  const int rc = output_open(&state, input.c_str(), output.c_str(), &reader, &params);
  *message = testing::internal::GetCapturedStderr();
  return rc;
}

TEST(Output, DngSequenceIsWrittenUnderTheSourceNamesAndReadsBack) {
  const std::vector<std::string> names = {"A001_0007.dng", "A001_0008.dng", "A001_0009.dng"};
  for (const int output_format : {0, 2, 4}) {
    for (const int cfa : {0, 2, 3}) {
      SCOPED_TRACE("outputFormat " + std::to_string(output_format) + " CFA " + std::to_string(cfa));
      const std::string source = write_sequence("out_dng", names, cfa);
      const std::string output = source + "/../denoised";
      const auto source_frames = read_all_frames(source);
      ASSERT_EQ(source_frames.size(), names.size());
      OpenClip clip(source);
      OutputState state;
      std::string message;
      ASSERT_EQ(open_capturing(state, source, output, clip.reader, output_format, &message), 0) << message;
      EXPECT_EQ(message, "denoise_core: DNG output → " + output + "/ (12-bit source, CFA=" + std::to_string(cfa) +
                             ")\n");
      EXPECT_EQ(state.kind, OutputKind::dng_sequence);
      for (size_t k = 0; k < source_frames.size(); ++k) {
        const EncodeJob job{source_frames[k].data(), dng_frame_name(&state, int(k))};
        EXPECT_EQ(output_write_frame(&state, &job), 0);
      }
      output_close(&state);
      output_close(&state);
      EXPECT_EQ(sorted_names(output), names);
      EXPECT_TRUE(read_all_frames(output) == source_frames);
    }
  }
}

TEST(Output, EveryFrameGetsItsOwnName) {
  struct Case {
    std::vector<std::string> files;
    int index;
    const char* name;
  };
  const std::vector<Case> cases = {
      {{"/s/A001_0007.dng", "/s/A001_0008.dng", "/s/A001_0009.dng"}, 0, "A001_0007.dng"},
      {{"/s/A001_0007.dng", "/s/A001_0008.dng", "/s/A001_0009.dng"}, 2, "A001_0009.dng"},
      {{"/s/A001_0007.dng", "/s/A001_0008.dng", "/s/A001_0009.dng"}, 3, "A001_0010.dng"},
      {{"/s/A001_0007.dng", "/s/A001_0008.dng", "/s/A001_0009.dng"}, 12, "A001_0019.dng"},
      {{"/s/x_98.dng", "/s/x_99.dng"}, 3, "x_101.dng"},
      {{"/s/12.DNG"}, 1, "13.DNG"},
      {{"/s/take.dng"}, 0, "take.dng"},
      {{"/s/take.dng"}, 1, "frame_000001.dng"},
      {{"/s/n_1234567890123456789.dng"}, 1, "frame_000001.dng"},
      {{}, 0, "frame_000000.dng"},
      {{}, 1234567, "frame_1234567.dng"},
  };
  for (const Case& c : cases) {
    OutputState state;
    state.source_files = c.files;
    EXPECT_EQ(dng_frame_name(&state, c.index), c.name) << c.index;
  }
  EXPECT_EQ(dng_frame_name(nullptr, 3), "frame_000003.dng");

  OutputState state;
  state.source_files = {"/s/C_0098.dng", "/s/C_0099.dng", "/s/C_0100.dng"};
  std::set<std::string> seen;
  for (int index = 0; index < 2000; ++index) EXPECT_TRUE(seen.insert(dng_frame_name(&state, index)).second) << index;
}

TEST(Output, FramesPastTheSourceListDoNotOverwriteEachOther) {
  const std::string source = write_sequence("out_past", {"clip_01.dng", "clip_02.dng"}, 0);
  const std::string output = source + "_out";
  OpenClip clip(source);
  OutputState state;
  std::string message;
  ASSERT_EQ(open_capturing(state, source, output, clip.reader, 2, &message), 0) << message;
  const std::vector<uint16_t> frame(size_t(kWidth) * kHeight, 4096);
  for (int k = 0; k < 5; ++k) {
    const EncodeJob job{frame.data(), dng_frame_name(&state, k)};
    EXPECT_EQ(output_write_frame(&state, &job), 0);
  }
  output_close(&state);
  EXPECT_EQ(sorted_names(output), (std::vector<std::string>{"clip_01.dng", "clip_02.dng", "clip_03.dng",
                                                            "clip_04.dng", "clip_05.dng"}));
}

TEST(Output, RefusesToWriteOverTheInput) {
  const std::string source = write_sequence("out_refuse", {"f_1.dng", "f_2.dng"}, 1);
  const std::string parent = source.substr(0, source.rfind('/'));
  ASSERT_EQ(::symlink(source.c_str(), (parent + "/link").c_str()), 0);
  const auto same_input = [](const std::string& output) { return "output: output path '" + output + "' is the input\n"; };
  const auto same_directory = [](const std::string& output) {
    return "output: DNG output directory '" + output + "' is the source sequence's directory\n";
  };
  const struct {
    std::string input, output;
    std::string (*message)(const std::string&);
    int output_format;
  } cases[] = {
      {source, source, same_input, 2},
      {source, source + "/", same_input, 0},
      {source, source + "/.", same_input, 0},
      {source, parent + "/link", same_input, 2},
      {source, source, same_input, 1},
      {source + "/f_1.dng", source + "/f_1.dng", same_input, 1},
      {source + "/f_1.dng", source, same_directory, 2},
      {source + "/f_2.dng", parent + "/link/", same_directory, 0},
      {source + "/f_1.dng", parent + "/../" + parent.substr(parent.rfind('/') + 1) + "/source", same_directory, 2},
  };
  const auto before = sorted_names(source);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    OpenClip clip(c.input);
    OutputState state;
    std::string message;
    EXPECT_EQ(open_capturing(state, c.input, c.output, clip.reader, c.output_format, &message), engine_output_error);
    EXPECT_EQ(message, c.message(c.output));
    EXPECT_EQ(state.dng_template, nullptr);
  }
  EXPECT_EQ(sorted_names(source), before);
}

TEST(Output, KindsNotBuiltFailAtOpenNamingTheKind) {
  const std::string source = write_sequence("out_kinds", {"f_1.dng"}, 0);
  OpenClip dng_clip(source);
  ClipReader prores{};
  prores.format = prores_raw_mov;
  prores.width = kWidth;
  prores.height = kHeight;
  ClipReader braw_clip = prores;
  braw_clip.format = braw;
  const struct {
    const ClipReader* reader;
    int output_format;
    const char* kind;
  } cases[] = {
      {&dng_clip.reader, 1, "ProRes RAW"}, {&dng_clip.reader, 3, "BRAW"}, {&dng_clip.reader, 5, "CineForm"},
      {&prores, 0, "ProRes RAW"},          {&prores, 4, "ProRes RAW"},    {&braw_clip, 0, "BRAW"},
      {&braw_clip, 1, "ProRes RAW"},       {&prores, 5, "CineForm"},
  };
  const std::string output = source + "_out.mov";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.output_format) + " " + c.kind);
    OutputState state;
    std::string message;
    EXPECT_EQ(open_capturing(state, source, output, *c.reader, c.output_format, &message), engine_output_error);
    EXPECT_EQ(message, std::string("output: ") + c.kind + " output is not available in this build\n");
    output_close(&state);
  }
  EXPECT_EQ(base::path_kind(output), base::PathKind::missing);
}

TEST(Output, DngOutputWithoutADngSourceHasNoTemplate) {
  ClipReader prores{};
  prores.format = prores_raw_mov;
  prores.width = kWidth;
  prores.height = kHeight;
  const std::string output = testsupport::make_temp_dir("out_notemplate") + "/dng";
  OutputState state;
  std::string message;
  EXPECT_EQ(open_capturing(state, "/nonexistent/in.mov", output, prores, 2, &message), engine_output_error);
  EXPECT_EQ(message, "denoise_file: cannot open DNG writer from template '(null)'\n");
  EXPECT_EQ(base::path_kind(output), base::PathKind::missing);
}

TEST(Output, UncreatableDirectoryFailsAtOpen) {
  const std::string source = write_sequence("out_nodir", {"f_1.dng"}, 0);
  const std::string output = source + "/f_1.dng/out";
  OpenClip clip(source);
  OutputState state;
  std::string message;
  EXPECT_EQ(open_capturing(state, source, output, clip.reader, 2, &message), engine_output_error);
  EXPECT_EQ(message, "output: cannot create output directory '" + output + "'\n");
  EXPECT_EQ(state.dng_template, nullptr);
}

TEST(Output, WriteFailureIsAnEncodeError) {
  const std::string source = write_sequence("out_writefail", {"f_1.dng", "f_2.dng"}, 0);
  const std::string output = source + "_out";
  OpenClip clip(source);
  OutputState state;
  std::string message;
  ASSERT_EQ(open_capturing(state, source, output, clip.reader, 2, &message), 0) << message;
  const std::vector<uint16_t> frame(size_t(kWidth) * kHeight, 100);
  const EncodeJob first{frame.data(), dng_frame_name(&state, 0)};
  EXPECT_EQ(output_write_frame(&state, &first), 0);
  // The directory is replaced by a regular file (permissions would not stop root).
  ASSERT_EQ(::unlink((output + "/f_1.dng").c_str()), 0);
  ASSERT_EQ(::rmdir(output.c_str()), 0);
  ASSERT_TRUE(testsupport::write_bytes(output, {1, 2, 3}));
  const EncodeJob second{frame.data(), dng_frame_name(&state, 1)};
  testing::internal::CaptureStderr();
  EXPECT_EQ(output_write_frame(&state, &second), engine_encode_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "output: cannot write DNG frame '" + output + "/f_2.dng'\n");
  const EncodeJob empty{nullptr, "f_3.dng"};
  EXPECT_EQ(output_write_frame(&state, &empty), engine_encode_error);
  output_close(&state);
}

}  // namespace
