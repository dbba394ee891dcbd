// The output stage: DNG sequences and ProRes RAW movies written through output_open /
// output_write_frame and read back, frame naming, refusals to overwrite the input, kinds not
// built, write failures, one job per output and what failed or killed jobs leave.
#include "engine/output.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "codecs/prores_raw.h"
#include "formats/dng/dng.h"
#include "formats/quicktime/quicktime.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/mov_fixture.h"
#include "tests/support/peers.h"

namespace {

using testsupport::DngFixture;

// The size of every frame written by write_sequence. read_all_frames sizes its buffer from these
// constants and not from the clip, so it may only be used on clips of this size.
constexpr int kWidth = 24, kHeight = 16;

// A source sequence of 12-bit frames with the given names, each frame different.
std::string write_sequence(const std::string& tag, const std::vector<std::string>& names, int cfa) {
  // The sequence sits one level below the temporary directory, so tests can put outputs beside it,
  // as source + "_out" or source + "/../denoised", without them landing in the input folder.
  const std::string dir = testsupport::make_temp_dir(tag) + "/source";
  EXPECT_TRUE(base::make_directory(dir));
  DngFixture f;
  f.width = kWidth;
  f.height = kHeight;
  f.bits = 12;
  f.cfa = cfa;
  f.black_level = 128;
  for (size_t i = 0; i < names.size(); ++i) {
    // The seed depends on the position in the list, so frames that come back swapped or repeated
    // compare unequal to the source.
    const auto samples = testsupport::random_mosaic(kWidth, kHeight, 12, uint32_t(i + 1));
    EXPECT_TRUE(testsupport::write_bytes(dir + "/" + names[i], testsupport::make_dng_fixture(f, samples)));
  }
  return dir;
}

// Value-initialisation zeroes every other field, so callers start with dngCompression 0 and
// overwriteOutput 0 and set by hand what a case needs to differ.
DenoiseParams params_for(int output_format) {
  DenoiseParams p{};
  p.outputFormat = output_format;
  return p;
}

// Ties clip_close to the scope. A failed open is only recorded as a test failure and the test runs
// on, so later checks may fail as a consequence. Tests declare it before the OutputState that is
// given a pointer to its reader, so the reader outlives the state.
struct OpenClip {
  ClipReader reader{};
  explicit OpenClip(const std::string& path) { EXPECT_EQ(clip_open(&reader, path.c_str()), 0) << path; }
  ~OpenClip() { clip_close(&reader); }
};

// Reading stops at the first nonzero result, so a decoding failure looks the same as the end of
// the clip. Callers notice it by comparing the number of frames or the whole contents.
std::vector<std::vector<uint16_t>> read_all_frames(const std::string& path) {
  OpenClip clip(path);
  std::vector<std::vector<uint16_t>> frames;
  std::vector<uint16_t> frame(size_t(kWidth) * kHeight);
  while (clip_read_frame(&clip.reader, frame.data()) == 0) frames.push_back(frame);
  return frames;
}

// A directory listing comes in no promised order, so it is sorted before being compared with a
// literal list.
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
  // Capture starts right before the call and ends right after it, so the message holds only what
  // output_open prints. GoogleTest allows one stderr capture at a time, so callers must not have
  // one running.
  testing::internal::CaptureStderr();
  const int rc = output_open(&state, input.c_str(), output.c_str(), &reader, &params);
  *message = testing::internal::GetCapturedStderr();
  return rc;
}

TEST(Output, DngSequenceIsWrittenUnderTheSourceNamesAndReadsBack) {
  const std::vector<std::string> names = {"A001_0007.dng", "A001_0008.dng", "A001_0009.dng"};
  // With a DNG source all three of these values lead to a DNG sequence, including 0. Each is
  // crossed with several CFA values because the opening message reports the pattern.
  for (const int output_format : {0, 2, 4}) {
    for (const int cfa : {0, 2, 3}) {
      SCOPED_TRACE("outputFormat " + std::to_string(output_format) + " CFA " + std::to_string(cfa));
      const std::string source = write_sequence("out_dng", names, cfa);
      // Each combination gets a temporary directory of its own, so no output folder from an
      // earlier round can hide a frame that was not written.
      const std::string output = source + "/../denoised";
      const auto source_frames = read_all_frames(source);
      ASSERT_EQ(source_frames.size(), names.size());
      OpenClip clip(source);
      OutputState state;
      std::string message;
      ASSERT_EQ(open_capturing(state, source, output, clip.reader, output_format, &message), 0) << message;
      EXPECT_EQ(message,
                "denoise_core: DNG output → " + output + "/ (12-bit source, CFA=" + std::to_string(cfa) + ")\n");
      EXPECT_EQ(state.kind, OutputKind::dng_sequence);
      for (size_t k = 0; k < source_frames.size(); ++k) {
        // The job only points at the samples, so source_frames has to stay alive and unchanged
        // until output_write_frame returns.
        const EncodeJob job{source_frames[k].data(), dng_frame_name(&state, int(k))};
        EXPECT_EQ(output_write_frame(&state, &job), 0);
      }
      EXPECT_EQ(output_close(&state), 0);
      // A second close has to succeed too, so cleanup code may close a state without knowing
      // whether that was already done.
      EXPECT_EQ(output_close(&state), 0);
      EXPECT_EQ(sorted_names(output), names);
      // Equality is tested inside EXPECT_TRUE so that a mismatch does not print whole frames. The
      // comparison is exact because DNG output must keep every sample.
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
  // Inside the list the source's own name is used. Past it, the last file's number is counted on:
  // index 12 is ten past index 2, so 0009 becomes 0019 with its zeros kept, while 99 grows to 101.
  // Without a number, or with one of 19 digits, the name falls back to frame_ and the index in at
  // least six digits.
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
    // Naming needs nothing but the file list, so the state is filled by hand and never opened.
    state.source_files = c.files;
    EXPECT_EQ(dng_frame_name(&state, c.index), c.name) << c.index;
  }
  // A null state is accepted and named like an empty source list.
  EXPECT_EQ(dng_frame_name(nullptr, 3), "frame_000003.dng");

  OutputState state;
  // The list crosses from 0099 to 0100, and generated numbers start after its last entry: index 3
  // gives C_0101 and index 1999 gives C_2097, since 100 + 1997 = 2097.
  state.source_files = {"/s/C_0098.dng", "/s/C_0099.dng", "/s/C_0100.dng"};
  std::set<std::string> seen;
  // insert reports false for a name already in the set, so a single repeated name fails at the
  // index that produced it.
  for (int index = 0; index < 2000; ++index) EXPECT_TRUE(seen.insert(dng_frame_name(&state, index)).second) << index;
}

// Two source files but five frames: if names past the end were reused, later frames would replace
// earlier ones and the folder would hold fewer than five files.
TEST(Output, FramesPastTheSourceListDoNotOverwriteEachOther) {
  const std::string source = write_sequence("out_past", {"clip_01.dng", "clip_02.dng"}, 0);
  const std::string output = source + "_out";
  OpenClip clip(source);
  OutputState state;
  std::string message;
  ASSERT_EQ(open_capturing(state, source, output, clip.reader, 2, &message), 0) << message;
  // The contents do not matter here, so one constant buffer serves all five frames and only the
  // file names are checked.
  const std::vector<uint16_t> frame(size_t(kWidth) * kHeight, 4096);
  for (int k = 0; k < 5; ++k) {
    const EncodeJob job{frame.data(), dng_frame_name(&state, k)};
    EXPECT_EQ(output_write_frame(&state, &job), 0);
  }
  EXPECT_EQ(output_close(&state), 0);
  EXPECT_EQ(sorted_names(output),
            (std::vector<std::string>{"clip_01.dng", "clip_02.dng", "clip_03.dng", "clip_04.dng", "clip_05.dng"}));
}

TEST(Output, DngCompressionChoosesTheStorageAndUnknownValuesAreRefused) {
  const std::string source = write_sequence("out_compression", {"c_1.dng", "c_2.dng"}, 2);
  const auto source_frames = read_all_frames(source);
  struct Case {
    int dng_compression;
    int result;
    int stored_compression;  // of the written files
  };
  // The parameter and the stored tag use different numbers: 0 is stored as TIFF compression 1
  // (none) and 1 as compression 7 (JPEG). Values on either side of the valid range must be
  // refused.
  for (const Case& c :
       {Case{0, 0, 1}, Case{1, 0, 7}, Case{2, engine_output_error, 0}, Case{-1, engine_output_error, 0}}) {
    SCOPED_TRACE("dngCompression " + std::to_string(c.dng_compression));
    // Adding one keeps the folder name free of a minus sign and distinct for each case: -1 gives
    // _out0 and 2 gives _out3.
    const std::string output = source + "_out" + std::to_string(c.dng_compression + 1);
    OpenClip clip(source);
    OutputState state;
    DenoiseParams params = params_for(2);
    params.dngCompression = c.dng_compression;
    testing::internal::CaptureStderr();
    const int rc = output_open(&state, source.c_str(), output.c_str(), &clip.reader, &params);
    const std::string message = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, c.result) << message;
    // The refusal has to come before any side effect: no template is held and no output folder
    // appears, so a mistyped setting leaves nothing to clean up.
    if (rc != 0) {
      EXPECT_EQ(message, "output: unknown DNG compression " + std::to_string(c.dng_compression) +
                             " (0 uncompressed, 1 lossless JPEG)\n");
      EXPECT_EQ(state.dng_template, nullptr);
      EXPECT_FALSE(base::path_kind(output) == base::PathKind::directory) << "nothing is created";
      continue;
    }
    for (size_t k = 0; k < source_frames.size(); ++k) {
      const EncodeJob job{source_frames[k].data(), dng_frame_name(&state, int(k))};
      EXPECT_EQ(output_write_frame(&state, &job), 0);
    }
    EXPECT_EQ(output_close(&state), 0);
    DngImageInfo info;
    ASSERT_EQ(dng_parse((output + "/c_1.dng").c_str(), &info), 0);
    EXPECT_EQ(info.compression, c.stored_compression);
    // Both storage kinds are lossless, so the samples must match exactly whichever one was chosen.
    EXPECT_TRUE(read_all_frames(output) == source_frames);
  }
}

TEST(Output, RefusesToWriteOverTheInput) {
  const std::string source = write_sequence("out_refuse", {"f_1.dng", "f_2.dng"}, 1);
  const std::string parent = source.substr(0, source.rfind('/'));
  // The link gives the source folder a second name, so a check that compares path strings alone
  // would miss the cases going through it.
  ASSERT_EQ(::symlink(source.c_str(), (parent + "/link").c_str()), 0);
  // The input itself, the sequence's folder however it is named, and a frame file of it.
  const struct {
    std::string input, output;
    int output_format;
  } cases[] = {
      {source, source, 2},
      {source, source + "/", 0},
      {source, source + "/.", 0},
      {source, parent + "/link", 2},
      {source, source, 1},
      {source + "/f_1.dng", source + "/f_1.dng", 1},
      {source + "/f_1.dng", source, 2},
      {source + "/f_2.dng", parent + "/link/", 0},
      {source + "/f_1.dng", parent + "/../" + parent.substr(parent.rfind('/') + 1) + "/source", 2},
      {source, source + "/f_2.dng", 1},
      {source + "/f_1.dng", parent + "/link/f_2.dng", 1},
      {source, source + "/F_3.DNG", 1},
  };
  const auto before = sorted_names(source);
  // Each case gets its own clip and state, so a refusal cannot depend on what an earlier case left
  // behind. The input is either the folder or one frame file, and both must open as a clip.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    OpenClip clip(c.input);
    OutputState state;
    std::string message;
    EXPECT_EQ(open_capturing(state, c.input, c.output, clip.reader, c.output_format, &message), engine_output_error);
    // The message quotes both paths as the caller gave them and not in resolved form, so users
    // recognise their own arguments.
    EXPECT_EQ(message, "output: '" + c.output + "' would overwrite the input '" + c.input + "'\n");
    EXPECT_EQ(state.dng_template, nullptr);
  }
  // Only the names are compared, which shows that no refused job added or removed a file in the
  // source folder, including F_3.DNG, which was not there before.
  EXPECT_EQ(sorted_names(source), before);
}

TEST(Output, KindsNotBuiltFailAtOpenNamingTheKind) {
  const std::string source = write_sequence("out_kinds", {"f_1.dng"}, 0);
  OpenClip dng_clip(source);
  // A reader filled in by hand with a format and a size, with no file behind it. That is enough
  // because the kind of output is decided from the format and the parameters.
  ClipReader prores{};
  prores.format = prores_raw_mov;
  prores.width = kWidth;
  prores.height = kHeight;
  ClipReader braw_clip = prores;
  braw_clip.format = braw;
  // Format 3 asks for BRAW whatever the source is, while format 0 follows the source, so it ends
  // in the same refusal when the clip itself is BRAW.
  const struct {
    const ClipReader* reader;
    int output_format;
    const char* kind;
  } cases[] = {
      {&dng_clip.reader, 3, "BRAW"},
      {&braw_clip, 0, "BRAW"},
      {&prores, 3, "BRAW"},
  };
  const std::string output = source + "_out.mov";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.output_format) + " " + c.kind);
    OutputState state;
    std::string message;
    EXPECT_EQ(open_capturing(state, source, output, *c.reader, c.output_format, &message), engine_output_error);
    EXPECT_EQ(message, std::string("output: ") + c.kind + " output is not available in this build\n");
    // Closing a state whose open failed has to succeed, so callers can use one cleanup path for
    // both outcomes.
    EXPECT_EQ(output_close(&state), 0);
  }
  EXPECT_EQ(base::path_kind(output), base::PathKind::missing);
}

// ProRes RAW output: frames of one 256 x 32 tile column, textured like camera content.
constexpr int kMovWidth = 256, kMovHeight = 32;

// Shifts 12-bit samples to the 16-bit scale used for frame buffers, so 4095 becomes 65520.
// rms_12bit divides by 16 to undo this.
std::vector<uint16_t> movie_frame(uint32_t seed) {
  auto samples = testsupport::textured_mosaic(kMovWidth, kMovHeight, 12, seed);
  for (auto& v : samples) v = uint16_t(v << 4);
  return samples;
}

// Root mean square difference in 12-bit steps: samples that differ by 48 everywhere give 3.0. The
// second vector must be at least as long as the first, and the first must not be empty, or the
// division is 0 / 0.
double rms_12bit(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  double squared = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Converting to double before subtracting keeps the sign when the second sample is larger.
    const double d = (double(a[i]) - double(b[i])) / 16.0;
    squared += d * d;
  }
  return std::sqrt(squared / double(a.size()));
}

// Unlike read_all_frames, this takes the size from the clip. A movie that cannot be opened gives
// an empty list and no failure of its own, so callers must check the number of frames.
std::vector<std::vector<uint16_t>> read_movie(const std::string& path) {
  ClipReader reader{};
  std::vector<std::vector<uint16_t>> frames;
  if (clip_open(&reader, path.c_str()) != 0) return frames;
  std::vector<uint16_t> frame(size_t(reader.width) * size_t(reader.height));
  while (clip_read_frame(&reader, frame.data()) == 0) frames.push_back(frame);
  clip_close(&reader);
  return frames;
}

// The first frame's header bytes after the geometry (20 .. 95), found through the sample table.
std::vector<uint8_t> first_frame_header(const std::string& path) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(base::read_file(path, bytes)) << path;
  // The path to the sample table goes down one atom at a time, and each search is bounded by the
  // parent found before it. The && chain stops at the first absent child, so no search starts from
  // an unset atom.
  MovAtom moov, trak, mdia, minf, stbl;
  EXPECT_GE(find_atom(bytes, 0, bytes.size(), mov_fourcc("moov"), &moov), 0);
  EXPECT_TRUE(find_child(bytes, moov, mov_fourcc("trak"), &trak) &&
              find_child(bytes, trak, mov_fourcc("mdia"), &mdia) &&
              find_child(bytes, mdia, mov_fourcc("minf"), &minf) && find_child(bytes, minf, mov_fourcc("stbl"), &stbl));
  MovSampleTable table;
  if (mov_parse_sample_table(bytes, stbl, &table) != 0) return {};
  // at(0) throws for a movie without frames where operator[] would read past the end. The range
  // then covers 76 bytes, and the file must reach at least 96 bytes beyond that offset.
  const auto begin = bytes.begin() + std::ptrdiff_t(table.frame_offsets.at(0));
  return {begin + 20, begin + 96};
}

// A ProRes RAW source movie carrying white-balance metadata and a frame header of its own.
std::string write_source_movie(const std::string& dir, const std::vector<std::vector<uint16_t>>& frames) {
  testsupport::MovFixture with_meta;
  with_meta.moov_extra = testsupport::make_wb_meta({{{3200, 0.5f, 0.8f}, {5600, 0.6f, 0.7f}}});
  const std::string meta_source = dir + "/meta.mov";
  EXPECT_TRUE(testsupport::write_bytes(meta_source, testsupport::make_mov(with_meta)));
  const std::string path = dir + "/source.mov";
  MovWriter writer;
  EXPECT_EQ(mov_writer_open(&writer, path.c_str(), kMovWidth, kMovHeight), 0);
  // The capture runs until the writer is closed and its text is dropped, which keeps the writer's
  // messages out of the test log. Callers must not be capturing at the time.
  testing::internal::CaptureStderr();
  EXPECT_EQ(mov_writer_copy_metadata(&writer, meta_source.c_str()), 0);
  // One buffer of 1 MiB is reused for every frame. The encoder returns the bytes it used, and only
  // that many are handed to the writer.
  std::vector<uint8_t> encoded(size_t(1) << 20);
  for (const auto& frame : frames) {
    const int64_t size = prores_raw_enc(frame.data(), kMovWidth, kMovHeight, encoded.data(), encoded.size());
    EXPECT_GT(size, 0);
    // A camera's own header: the encoder's template never holds these bytes.
    for (size_t i = 60; i < 96; ++i) encoded[i] = uint8_t(0xA5 ^ i);
    EXPECT_EQ(mov_writer_write_frame(&writer, encoded.data(), int(size)), 0);
  }
  EXPECT_EQ(mov_writer_close(&writer), 0);
  testing::internal::GetCapturedStderr();
  return path;
}

TEST(Output, DngSequenceExportsToAProresRawMovie) {
  const std::string dir = testsupport::make_temp_dir("out_export") + "/source";
  ASSERT_TRUE(base::make_directory(dir));
  DngFixture f;
  f.width = kMovWidth;
  f.height = kMovHeight;
  f.bits = 12;
  for (uint32_t i = 0; i < 3; ++i) {
    const auto samples = testsupport::textured_mosaic(kMovWidth, kMovHeight, 12, i + 7);
    const std::string name = dir + "/f_" + std::to_string(i) + ".dng";
    ASSERT_TRUE(testsupport::write_bytes(name, testsupport::make_dng_fixture(f, samples)));
  }
  const std::string output = dir + "/../export.mov";
  OpenClip clip(dir);
  OutputState state;
  std::string message;
  ASSERT_EQ(open_capturing(state, dir, output, clip.reader, 1, &message), 0) << message;
  EXPECT_EQ(message, "denoise_core: DNG→MOV export (12-bit → 12-bit ProRes RAW)\n");
  EXPECT_EQ(state.kind, OutputKind::quicktime);
  std::vector<std::vector<uint16_t>> expected;
  std::vector<uint16_t> frame(size_t(kMovWidth) * kMovHeight);
  // The frames come from the same reader that was given to output_open, so opening must not use up
  // any of them; the check for three frames below would catch that.
  while (clip_read_frame(&clip.reader, frame.data()) == 0) {
    expected.push_back(frame);
    // A movie has no file per frame, so the job's name is left empty.
    const EncodeJob job{frame.data(), ""};
    EXPECT_EQ(output_write_frame(&state, &job), 0);
  }
  ASSERT_EQ(expected.size(), 3u);
  // The movie may appear under its final name only once output_close has completed it, so an
  // interrupted job cannot be mistaken for a finished one.
  EXPECT_EQ(base::path_kind(output), base::PathKind::missing) << "complete-looking before it is finalised";
  testing::internal::CaptureStderr();
  EXPECT_EQ(output_close(&state), 0);
  // rfind with position 0 tests for a prefix. The mdat size after it depends on how well the
  // frames compress, so it is not compared.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("mov_writer: wrote 3 frames, mdat=", 0), 0u);
  const auto decoded = read_movie(output);
  ASSERT_EQ(decoded.size(), expected.size());
  // ProRes RAW is lossy, so the limit is an error of three 12-bit steps and not equality.
  for (size_t k = 0; k < decoded.size(); ++k) EXPECT_LE(rms_12bit(decoded[k], expected[k]), 3.0) << k;
}

TEST(Output, ProresRawSourceCarriesItsMetadataAndFrameHeaderIntoTheOutput) {
  const std::string dir = testsupport::make_temp_dir("out_prores");
  const std::string source = write_source_movie(dir, {movie_frame(1), movie_frame(2)});
  const std::string output = dir + "/denoised.mov";
  const auto source_frames = read_movie(source);
  ASSERT_EQ(source_frames.size(), 2u);
  OpenClip clip(source);
  OutputState state;
  std::string message;
  ASSERT_EQ(open_capturing(state, source, output, clip.reader, 0, &message), 0) << message;
  // Only part of the text is searched for, since opening with a ProRes RAW source may print other
  // lines as well.
  EXPECT_NE(message.find("copied the frame header template from " + source), std::string::npos) << message;
  for (const auto& frame : source_frames) {
    const EncodeJob job{frame.data(), ""};
    EXPECT_EQ(output_write_frame(&state, &job), 0);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(output_close(&state), 0);
  testing::internal::GetCapturedStderr();

  float r = 0, b = 0, source_r = 0, source_b = 0;
  EXPECT_EQ(mov_probe_wb(source.c_str(), &source_r, &source_b), 0);
  EXPECT_EQ(mov_probe_wb(output.c_str(), &r, &b), 0);
  // A gain other than 1 shows that the source really carries a white balance; two neutral values
  // would match without anything having been copied.
  EXPECT_NE(source_r, 1.0f);
  EXPECT_EQ(r, source_r);
  EXPECT_EQ(b, source_b);
  // This includes the bytes that write_source_movie overwrote, so an output made with the
  // encoder's own header template would fail here.
  EXPECT_EQ(first_frame_header(output), first_frame_header(source));
  const auto decoded = read_movie(output);
  ASSERT_EQ(decoded.size(), 2u);
  for (size_t k = 0; k < decoded.size(); ++k) EXPECT_LE(rms_12bit(decoded[k], source_frames[k]), 3.0) << k;
}

// The output path is an existing directory, which cannot be opened as a file for writing. The
// failure must show at open, before any frame has been processed, and leave no writer in the
// state.
TEST(Output, QuicktimeOutputThatCannotBeOpenedFailsAtOpen) {
  const std::string dir = testsupport::make_temp_dir("out_movdir");
  const std::string source = write_source_movie(dir, {movie_frame(3)});
  OpenClip clip(source);
  OutputState state;
  std::string message;
  EXPECT_EQ(open_capturing(state, source, dir, clip.reader, 1, &message), engine_output_error);
  EXPECT_NE(message.find("denoise_file: cannot open output '" + dir + "'\n"), std::string::npos) << message;
  EXPECT_EQ(state.mov_writer, nullptr);
}

// A full disk, as a file-size limit simulates it: the append fails with -4, and once there is
// room again for the index the movie holds the frame written before.
TEST(Output, QuicktimeAppendFailureIsAnEncodeError) {
  const std::string dir = testsupport::make_temp_dir("out_movfull");
  const std::string source = write_source_movie(dir, {movie_frame(4)});
  const std::string output = dir + "/full.mov";
  // Runs in the child process of a death test because the size limit and the ignored signal apply
  // to the whole process. Each step exits with its own code, so a failure tells which one went
  // wrong.
  const auto write_until_full = [&] {
    // Writing past the file-size limit raises SIGXFSZ, which ends the process by default. Once it
    // is ignored, the write returns an error that the writer can report.
    std::signal(SIGXFSZ, SIG_IGN);
    OpenClip clip(source);
    OutputState state;
    const DenoiseParams params = params_for(1);
    if (output_open(&state, source.c_str(), output.c_str(), &clip.reader, &params) != 0) std::_Exit(10);
    const auto frame = movie_frame(5);
    const EncodeJob job{frame.data(), ""};
    if (output_write_frame(&state, &job) != 0) std::_Exit(11);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(12);
    // Only the soft limit is lowered. The hard limit keeps its value, so the process may raise the
    // soft one again before closing.
    const rlimit full{4000, limit.rlim_max};  // room for the first frame only
    if (::setrlimit(RLIMIT_FSIZE, &full) != 0) std::_Exit(12);
    // The result is kept and judged last, so the test also proves that a failed append does not
    // stop the movie from being finalised with its first frame.
    const int second = output_write_frame(&state, &job);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(12);  // room again for the index
    if (output_close(&state) != 0) std::_Exit(13);
    if (read_movie(output).size() != 1) std::_Exit(14);
    std::_Exit(second == engine_encode_error ? 0 : 15);
  };
  // The threadsafe style runs the test program again for the child instead of only forking, so the
  // code above runs there too and makes its own temporary directory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the tile pool has threads
  EXPECT_EXIT(write_until_full(), testing::ExitedWithCode(0), "mov_writer: short write at frame 1");
}

// DNG files are written from a template that a DNG source supplies. A ProRes RAW source has none,
// which the message shows as (null), and the open must fail without creating the folder.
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

TEST(Output, SequenceOutputOverAnExistingFileIsRefused) {
  const std::string source = write_sequence("out_overfile", {"f_1.dng"}, 0);
  const std::string output = source + "_taken";
  ASSERT_TRUE(testsupport::write_bytes(output, {1, 2, 3}));
  OpenClip clip(source);
  OutputState state;
  std::string message;
  EXPECT_EQ(open_capturing(state, source, output, clip.reader, 2, &message), engine_output_error);
  EXPECT_EQ(message, "output: '" + output + "' is an existing file; a DNG sequence is written into a folder\n");
  // The size is unchanged, so the refused job neither truncated nor replaced the file.
  EXPECT_EQ(base::file_size(output), 3);
}

TEST(Output, UncreatableDirectoryFailsAtOpen) {
  const std::string source = write_sequence("out_nodir", {"f_1.dng"}, 0);
  // The path runs through a regular file, so creating the folder fails even for root, which a
  // folder without write permission would not ensure.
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
  // rmdir works only on an empty folder, so this also shows that the first frame left no temporary
  // file beside it.
  ASSERT_EQ(::rmdir(output.c_str()), 0);
  ASSERT_TRUE(testsupport::write_bytes(output, {1, 2, 3}));
  const EncodeJob second{frame.data(), dng_frame_name(&state, 1)};
  testing::internal::CaptureStderr();
  EXPECT_EQ(output_write_frame(&state, &second), engine_encode_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "output: cannot write DNG frame '" + output + "/f_2.dng'\n");
  // A job without samples is reported as an encoding error like a failed write, and the null
  // pointer must not be read.
  const EncodeJob empty{nullptr, "f_3.dng"};
  EXPECT_EQ(output_write_frame(&state, &empty), engine_encode_error);
  // Failed frames were already reported by output_write_frame, so closing still returns 0.
  EXPECT_EQ(output_close(&state), 0);
}

// One kind of output for the tests that must hold for movies and sequences alike. The name is
// relative to the folder the test chooses.
struct OutputTarget {
  const char* what;
  int output_format;  // 1 movie, 2 DNG sequence
  const char* name;
};

const OutputTarget kTargets[] = {{"movie", 1, "out.mov"}, {"DNG sequence", 2, "out"}};

// A source for either kind: a DNG sequence serves as the template of both writers.
std::string target_source(const std::string& tag) { return write_sequence(tag, {"f_1.dng", "f_2.dng"}, 0); }

TEST(Output, OneJobAtATimePerOutput) {
  for (const OutputTarget& t : kTargets) {
    SCOPED_TRACE(t.what);
    const std::string source = target_source("out_lock");
    const std::string output = source + "/../" + t.name;
    const std::string lock = output_lock_path(output);
    OpenClip clip(source);
    std::string message;
    {
      // Both states live in one process, so the lock has to keep them apart there too. The refused
      // open must not release or damage the first job's lock, which the write and close after it
      // confirm.
      OutputState first, second;
      ASSERT_EQ(open_capturing(first, source, output, clip.reader, t.output_format, &message), 0) << message;
      EXPECT_EQ(open_capturing(second, source, output, clip.reader, t.output_format, &message), engine_output_error);
      EXPECT_EQ(message, "output: '" + output + "' is in use by another job (it holds '" + lock + "')\n");
      const std::vector<uint16_t> frame(size_t(kWidth) * kHeight, 100);
      const EncodeJob job{frame.data(), dng_frame_name(&first, 0)};
      EXPECT_EQ(output_write_frame(&first, &job), 0);
      EXPECT_EQ(output_close(&first), 0);
    }
    EXPECT_EQ(base::path_kind(lock), base::PathKind::missing) << "the lock file goes with the job";

    // A lock file left by a killed job blocks nobody; one held by another process does.
    ASSERT_TRUE(testsupport::write_bytes(lock, {}));
    DenoiseParams params = params_for(t.output_format);
    // The first job left a finished output, so opening the same path again needs permission to
    // overwrite.
    params.overwriteOutput = 1;
    {
      OutputState next;
      EXPECT_EQ(output_open(&next, source.c_str(), output.c_str(), &clip.reader, &params), 0);
      EXPECT_EQ(output_close(&next), 0);
    }
    // Takes the lock directly, standing in for another job. The parameters still allow
    // overwriting, which shows that this permission does not get past a held lock.
    base::ExclusiveLock other;
    ASSERT_EQ(other.acquire(lock), base::ExclusiveLock::Status::held);
    OutputState refused;
    testing::internal::CaptureStderr();
    EXPECT_EQ(output_open(&refused, source.c_str(), output.c_str(), &clip.reader, &params), engine_output_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is in use by another job"), std::string::npos);
  }
}

// What a killed job leaves: its temporary files, recognisable by name, which the next job on
// the same output removes; nothing else is touched.
TEST(Output, TemporariesLeftByAKilledJobAreRemovedByTheNext) {
  // A leftover is a finished name followed by .tmp- and digits alone, so a name with no digits,
  // with 12x or with .bak after them is kept. For a sequence, the finished name must end in .dng
  // in either case and not start with a dot.
  const struct {
    const char* what;
    int output_format;
    const char* output;  // relative to the source's parent
    const char* folder;  // where the leftovers lie: "" the source's parent, else a folder in it
    std::vector<std::string> removed, kept;
  } cases[] = {
      {"movie",
       1,
       "out.mov",
       "",
       {"out.mov.tmp-4194304", "out.mov.tmp-1"},
       {"out.mov.tmp-", "out.mov.tmp-12x", "other.mov.tmp-7", "out.mov.lockx"}},
      {"DNG sequence",
       2,
       "out",
       "out",
       {"f_1.dng.tmp-4194304", "B_0007.DNG.tmp-3"},
       {"notes.txt.tmp-3", ".hidden.dng.tmp-3", "f_1.dng.tmp-3.bak"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = target_source("out_leftover");
    const std::string parent = source + "/..";
    const std::string folder = *c.folder ? parent + "/" + c.folder : parent;
    // For the movie this is the source's parent, which exists already, so make_directory has to
    // accept an existing folder.
    ASSERT_TRUE(base::make_directory(folder));
    for (const auto& name : c.removed) ASSERT_TRUE(testsupport::write_bytes(folder + "/" + name, {1}));
    for (const auto& name : c.kept) ASSERT_TRUE(testsupport::write_bytes(folder + "/" + name, {1}));
    OpenClip clip(source);
    OutputState state;
    std::string message;
    ASSERT_EQ(open_capturing(state, source, parent + "/" + c.output, clip.reader, c.output_format, &message), 0)
        << message;
    for (const auto& name : c.removed) {
      EXPECT_EQ(base::path_kind(folder + "/" + name), base::PathKind::missing) << name;
      EXPECT_NE(message.find("removed '" + folder + "/" + name + "', left by an interrupted job"), std::string::npos)
          << message;
    }
    // The kept files must survive both as names and as regular files, since a loose match here
    // would delete a user's own files.
    for (const auto& name : c.kept) EXPECT_EQ(base::path_kind(folder + "/" + name), base::PathKind::file) << name;
    EXPECT_EQ(output_close(&state), 0);
  }
}

// An output closed before its first frame leaves nothing: no movie players would reject, no
// temporary file, no lock file, and no folder the job made; a folder that was there stays.
TEST(Output, AnOutputWithoutFramesLeavesNothing) {
  for (const OutputTarget& t : kTargets) {
    for (const bool existing_folder : {false, true}) {
      // A folder that is already there makes sense only for a sequence; for a movie the path names
      // a file.
      if (existing_folder && t.output_format != 2) continue;
      SCOPED_TRACE(std::string(t.what) + (existing_folder ? " into an existing folder" : ""));
      const std::string source = target_source("out_noframes");
      // The target gets a temporary directory of its own, apart from the source, so the listing at
      // the end shows only what the job left.
      const std::string parent = testsupport::make_temp_dir("out_noframes_target");
      const std::string output = parent + "/" + t.name;
      if (existing_folder) {
        ASSERT_TRUE(base::make_directory(output));
      }
      OpenClip clip(source);
      OutputState state;
      std::string message;
      ASSERT_EQ(open_capturing(state, source, output, clip.reader, t.output_format, &message), 0) << message;
      EXPECT_EQ(output_close(&state), 0);
      // Replacing the state drops whatever the old one still held before the folder is listed.
      state = OutputState{};
      EXPECT_EQ(sorted_names(parent), existing_folder ? std::vector<std::string>{t.name} : std::vector<std::string>{});
    }
  }
}

// The template is the source's own first file: when it cannot serve, the input is at fault.
TEST(Output, ADngTemplateThatCannotBeUsedIsAnInputError) {
  const std::string source = write_sequence("out_badtemplate", {"f_1.dng", "f_2.dng"}, 0);
  OpenClip clip(source);
  // A TIFF byte-order mark and the number 42, but cut off before the offset of the first
  // directory. The clip was opened earlier, so the damage is met only when the writer loads its
  // template.
  ASSERT_TRUE(testsupport::write_bytes(source + "/f_1.dng", {'I', 'I', 42, 0}));  // damaged after the clip opened
  const std::string output = source + "_out";
  OutputState state;
  std::string message;
  EXPECT_EQ(open_capturing(state, source, output, clip.reader, 2, &message), engine_input_error);
  EXPECT_EQ(message, "denoise_file: cannot open DNG writer from template '" + source + "/f_1.dng'\n");
  EXPECT_EQ(base::path_kind(output), base::PathKind::missing);
}

// CineForm output: the 4:2:2 planes of each frame, at the clip's rate (24 when it has none).
TEST(Output, CineformMovieIsWrittenAndReadsBack) {
  const int width = 64, height = 32;
  ClipReader source{};
  // The frame rate stays at zero, which is what leads to the 24.000 in the message and in the
  // movie read back.
  source.format = prores_raw_mov;
  source.width = width;
  source.height = height;
  const std::string dir = testsupport::make_temp_dir("out_cineform");
  const std::string output = dir + "/out.mov";
  OutputState state;
  std::string message;
  ASSERT_EQ(open_capturing(state, dir + "/in.mov", output, source, 5, &message), 0) << message;
  EXPECT_EQ(message, "denoise_core: CineForm output → " + output + " (24.000 fps)\n");
  EXPECT_EQ(state.kind, OutputKind::cineform);
  // 2048 << 4 is 32768, so a grey that passes through unchanged reads back as that same number in
  // all three channels.
  std::vector<uint16_t> frame(size_t(width) * height, uint16_t(2048 << 4));  // mid grey at 16-bit scale
  const EncodeJob job{frame.data(), ""};
  for (int k = 0; k < 3; ++k) EXPECT_EQ(output_write_frame(&state, &job), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(output_close(&state), 0);
  // Opened while stderr is still captured, so messages from closing and from opening the movie
  // both stay out of the log.
  ClipReader back;
  ASSERT_EQ(clip_open(&back, output.c_str()), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(back.format, uint32_t(cineform_mov));
  EXPECT_EQ(back.frame_count, 3);
  EXPECT_FLOAT_EQ(back.fps, 24.0f);
  // The reader delivers three samples per pixel for CineForm, so the buffer is three times the
  // size of the mosaic.
  std::vector<uint16_t> rgb(size_t(width) * height * 3);
  ASSERT_EQ(clip_read_rgb_frame(&back, rgb.data()), 0);
  EXPECT_EQ(*std::min_element(rgb.begin(), rgb.end()), 32768);  // Y 512, Cb = Cr = 512: grey
  EXPECT_EQ(*std::max_element(rgb.begin(), rgb.end()), 32768);
  clip_close(&back);

  // A size the encoder cannot code is refused at open, naming the output.
  source.width = 24;
  EXPECT_EQ(open_capturing(state, dir + "/in.mov", dir + "/small.mov", source, 5, &message), engine_output_error);
  EXPECT_NE(message.find("cineform_enc: cannot encode 24x32"), std::string::npos) << message;
  EXPECT_NE(message.find("denoise_file: cannot open CineForm output '" + dir + "/small.mov'"), std::string::npos)
      << message;
  EXPECT_EQ(base::path_kind(dir + "/small.mov"), base::PathKind::missing);
}

TEST(Output, MosaicToCineformPlanesInterpolatesAndConverts) {
  // Values go from 12 to 10 bits by dropping the remainder: grey is 2048 / 4 = 512, red gives Y
  // 850 / 4 = 212 and Cb 1590 / 4 = 397, and white stops at 4095 / 4 = 1023.
  const struct {
    const char* what;
    uint16_t r, g, b;  // the colour of every site of an RGGB mosaic, 12-bit
    uint16_t y, cb, cr;
  } kCases[] = {
      {"grey", 2048, 2048, 2048, 512, 512, 512},
      {"red", 4000, 0, 0, 212, 397, 1012},  // Y 850; Cb 2048 - 458; Cr 2048 + 2000
      {"clipped white", 4095, 4095, 4095, 1023, 512, 512},
  };
  const int width = 8, height = 4;
  for (const auto& c : kCases) {
    std::vector<uint16_t> mosaic(size_t(width) * height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Even rows alternate red and green, odd rows green and blue. As each colour is constant,
        // interpolation must return it exactly at every site.
        const uint16_t v = y % 2 == 0 ? (x % 2 == 0 ? c.r : c.g) : (x % 2 == 0 ? c.g : c.b);
        mosaic[size_t(y * width + x)] = uint16_t(v << 4);
      }
    }
    // 4:2:2 keeps every row but halves the chroma horizontally, so 32 luma samples go with 16 of
    // each chroma plane.
    std::vector<uint16_t> luma(mosaic.size()), cb(mosaic.size() / 2), cr(mosaic.size() / 2);
    mosaic_to_cineform_planes(mosaic.data(), width, height, 4, luma.data(), cb.data(), cr.data());
    // Counting the matches checks every sample, including the borders, where an interpolation that
    // read beyond the frame or averaged in zeros would show first.
    EXPECT_EQ(std::count(luma.begin(), luma.end(), c.y), ptrdiff_t(luma.size())) << c.what << " " << luma[0];
    EXPECT_EQ(std::count(cb.begin(), cb.end(), c.cb), ptrdiff_t(cb.size())) << c.what << " " << cb[0];
    EXPECT_EQ(std::count(cr.begin(), cr.end(), c.cr), ptrdiff_t(cr.size())) << c.what << " " << cr[0];
  }
}

}  // namespace
