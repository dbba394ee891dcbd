// The RAW pipeline end to end on small generated clips: which frames are written, under which
// names, and what a cancel, a writer failure or a refused output leave behind. Frame identity
// is read back from the files: frame i of a clip is dark but for a bright 8 x 8 block in cell
// i of an 8 x 6 grid, a difference the temporal filter never averages away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "codecs/clip.h"
#include "codecs/prores_raw.h"
#include "codecs/quicktime.h"
#include "codecs/tiff_writer.h"
#include "engine/engine.h"
#include "tests/support/peers.h"
#include "tests/support/scoped_env.h"

namespace {

constexpr int kWidth = 64, kHeight = 48;

constexpr int kCell = 8, kCellsAcross = kWidth / kCell, kCells = kCellsAcross * (kHeight / kCell);

bool in_cell(size_t sample, int cell) {
  const int x = int(sample % kWidth), y = int(sample / kWidth);
  return x / kCell + kCellsAcross * (y / kCell) == cell;
}

std::vector<uint16_t> frame_with_identity(int i) {
  std::vector<uint16_t> samples(size_t(kWidth * kHeight));
  for (size_t k = 0; k < samples.size(); ++k) {
    samples[k] = uint16_t((in_cell(k, i % kCells) ? 60000 : 6400) + (k * 7919 % 61));
  }
  return samples;
}

std::string write_clip(int frames) {
  const std::string dir = testsupport::make_temp_dir("clip");
  tiff::DngFrameDescription d;
  d.width = kWidth;
  d.height = kHeight;
  for (int i = 0; i < frames; ++i) {
    const std::vector<uint16_t> samples = frame_with_identity(i);
    char name[32];
    std::snprintf(name, sizeof name, "/A_%04d.dng", i);
    EXPECT_TRUE(base::write_file_atomic(dir + name, tiff::build_dng_frame(d, samples.data())));
  }
  return dir;
}

// The same frames as a ProRes RAW movie.
std::string write_movie(int frames) {
  const std::string path = testsupport::make_temp_dir("movie") + "/clip.mov";
  MovWriter writer;
  EXPECT_EQ(mov_writer_open(&writer, path.c_str(), kWidth, kHeight), 0);
  std::vector<uint8_t> encoded(size_t(1) << 20);
  for (int i = 0; i < frames; ++i) {
    const int64_t size = prores_raw_enc(frame_with_identity(i).data(), kWidth, kHeight, encoded.data(), encoded.size());
    EXPECT_GT(size, 0);
    EXPECT_EQ(mov_writer_write_frame(&writer, encoded.data(), int(size)), 0);
  }
  EXPECT_EQ(mov_writer_close(&writer), 0);
  return path;
}

// Names of the files in dir, sorted.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (!base::list_directory(dir, names)) return {};
  std::sort(names.begin(), names.end());
  return names;
}

// The source frame each output file holds, by its brightest cell.
std::vector<int> identities(const std::string& dir) {
  std::vector<int> ids;
  ClipReader reader{};
  if (clip_open(&reader, dir.c_str()) != 0) return ids;
  std::vector<uint16_t> frame(size_t(reader.width) * size_t(reader.height));
  while (clip_read_frame(&reader, frame.data()) == 0) {
    std::vector<double> sums(kCells, 0.0);
    for (size_t k = 0; k < frame.size(); ++k) {
      sums[size_t((int(k % kWidth) / kCell) + kCellsAcross * (int(k / kWidth) / kCell))] += frame[k];
    }
    ids.push_back(int(std::max_element(sums.begin(), sums.end()) - sums.begin()));
  }
  clip_close(&reader);
  return ids;
}

DenoiseParams params_with(int window, int mode = 2) {
  DenoiseParams p{};
  p.windowSize = window;
  p.tfMode = mode;
  return p;
}

struct Cancel {
  int at;
  static int32_t callback(int32_t done, int32_t, void* context) {
    return done == static_cast<Cancel*>(context)->at ? 1 : 0;
  }
};

struct RangeCase {
  const char* what;
  int frames, window, start, end, mode;
  std::vector<int> expected;
};

TEST(Pipeline, WritesEveryFrameOfTheRangeUnderItsSourceName) {
  const RangeCase cases[] = {
      {"one-frame clip", 1, 15, 0, 0, 2, {0}},
      {"window 1", 6, 1, 0, 0, 2, {0, 1, 2, 3, 4, 5}},
      {"window 5", 12, 5, 0, 0, 2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"trimmed range, window 5", 20, 5, 3, 11, 2, {3, 4, 5, 6, 7, 8, 9, 10}},
      {"trimmed range, guided NLM", 12, 5, 2, 9, 0, {2, 3, 4, 5, 6, 7, 8}},
      {"window longer than the range", 4, 15, 0, 0, 2, {0, 1, 2, 3}},
      {"one frame of a longer clip", 8, 5, 6, 7, 2, {6}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string clip = write_clip(c.frames);
    const std::string out = testsupport::make_temp_dir("out") + "/denoised";
    DenoiseParams p = params_with(c.window, c.mode);
    p.startFrame = c.start;
    p.endFrame = c.end;
    ASSERT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, nullptr, nullptr), 0);
    std::vector<std::string> names;
    for (const int i : c.expected) {
      char name[32];
      std::snprintf(name, sizeof name, "A_%04d.dng", i);
      names.push_back(name);
    }
    EXPECT_EQ(files_in(out), names);
    EXPECT_EQ(identities(out), c.expected);
  }
}


TEST(Pipeline, CancelKeepsTheFramesWrittenSoFar) {
  const std::string clip = write_clip(10);
  for (const int at : {0, 1, 4}) {
    SCOPED_TRACE(at);
    const std::string out = testsupport::make_temp_dir("cancel") + "/denoised";
    DenoiseParams p = params_with(5);
    Cancel cancel{at};
    EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, &Cancel::callback, &cancel), -5);
    std::vector<int> expected;
    for (int i = 0; i + 2 <= at; ++i) expected.push_back(i);  // frames 0 ... at - 2
    EXPECT_EQ(identities(out), expected);
  }
}

TEST(Pipeline, ReportsProgressFromZeroToTheEnd) {
  const std::string clip = write_clip(6);
  std::vector<int> calls;
  const auto record = [](int32_t done, int32_t total, void* context) -> int32_t {
    auto* seen = static_cast<std::vector<int>*>(context);
    seen->push_back(done * 100 + total);
    return 0;
  };
  const std::string out = testsupport::make_temp_dir("progress") + "/denoised";
  DenoiseParams p = params_with(3);
  ASSERT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, record, &calls), 0);
  EXPECT_EQ(calls, (std::vector<int>{6, 106, 206, 306, 406, 506, 606}));
}

TEST(Pipeline, AWriterFailureEndsTheJobWithMinus4) {
  const std::string clip = write_clip(8);
  const std::string out = testsupport::make_temp_dir("fail") + "/denoised";
  ASSERT_TRUE(base::make_directory(out));
  // A directory where frame 3's file must go makes its rename fail.
  ASSERT_TRUE(base::make_directory(out + "/A_0003.dng"));
  DenoiseParams p = params_with(3);
  EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, nullptr, nullptr), -4);
  const auto ids = identities(out);
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 3), (std::vector<int>{0, 1, 2}));
}

TEST(Pipeline, WritesProresRawMoviesFromMoviesAndSequences) {
  const struct {
    const char* what;
    bool movie_source;
    int output_format, frames, window, start, end, cancel_at;
    int result;
    std::vector<int> expected;
  } cases[] = {
      {"movie to movie", true, 0, 8, 5, 0, 0, -1, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"sequence exported to a movie", false, 1, 6, 3, 0, 0, -1, 0, {0, 1, 2, 3, 4, 5}},
      {"trimmed movie, guided NLM", true, 1, 10, 5, 2, 7, -1, 0, {2, 3, 4, 5, 6}},
      {"one-frame movie", true, 0, 1, 15, 0, 0, -1, 0, {0}},
      {"cancelled movie keeps a valid shorter movie", true, 0, 10, 5, 0, 0, 4, -5, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string clip = c.movie_source ? write_movie(c.frames) : write_clip(c.frames);
    const std::string out = testsupport::make_temp_dir("movout") + "/denoised.mov";
    DenoiseParams p = params_with(c.window, c.start == 2 ? 0 : 2);
    p.outputFormat = c.output_format;
    p.startFrame = c.start;
    p.endFrame = c.end;
    Cancel cancel{c.cancel_at};
    EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, c.cancel_at < 0 ? nullptr : &Cancel::callback, &cancel),
              c.result);
    EXPECT_EQ(detect_clip_format(out.c_str()), prores_raw_mov);
    EXPECT_EQ(identities(out), c.expected);
  }
}

// A flat clip with one hot pixel, and a lens-capped clip holding only that pixel's offset.
TEST(Pipeline, DarkFrameIsSubtractedBeforeFiltering) {
  const std::string dir = testsupport::make_temp_dir("dark");
  tiff::DngFrameDescription d;
  d.width = kWidth;
  d.height = kHeight;
  const size_t hot = 10 * kWidth + 10;
  const auto write_frames = [&](const std::string& folder, uint16_t level, uint16_t hot_level, int frames) {
    EXPECT_TRUE(base::make_directory(folder));
    std::vector<uint16_t> samples(size_t(kWidth * kHeight), level);
    samples[hot] = hot_level;
    for (int i = 0; i < frames; ++i) {
      const std::string name = folder + "/F_" + std::to_string(i) + ".dng";
      EXPECT_TRUE(base::write_file_atomic(name, tiff::build_dng_frame(d, samples.data())));
    }
  };
  write_frames(dir + "/clip", 6400, 30000, 4);
  write_frames(dir + "/dark", 0, 23600, 2);
  const std::string dark = dir + "/dark";
  for (const bool corrected : {false, true}) {
    DenoiseParams p = params_with(3);
    p.darkFramePath = corrected ? dark.c_str() : nullptr;
    const std::string out = dir + (corrected ? "/corrected" : "/plain");
    ASSERT_EQ(denoise_file((dir + "/clip").c_str(), out.c_str(), &p, nullptr, nullptr), 0);
    ClipReader reader{};
    ASSERT_EQ(clip_open(&reader, out.c_str()), 0);
    std::vector<uint16_t> frame(size_t(kWidth * kHeight));
    ASSERT_EQ(clip_read_frame(&reader, frame.data()), 0);
    clip_close(&reader);
    if (corrected) {
      EXPECT_NEAR(frame[hot], 6400, 64);
    } else {
      EXPECT_GT(frame[hot], 20000);
    }
  }
}

TEST(Pipeline, RefusesToWriteOverItsInput) {
  const std::string clip = write_clip(3);
  DenoiseParams p = params_with(3);
  EXPECT_EQ(denoise_file(clip.c_str(), clip.c_str(), &p, nullptr, nullptr), -2);
  EXPECT_EQ(files_in(clip).size(), 3u);
  EXPECT_EQ(identities(clip), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(denoise_file((clip + "/missing").c_str(), "/tmp/x", &p, nullptr, nullptr), -1);
}

// The dump holds the user's footage in a folder every local user reads: written only on
// request, and then for the owner alone, whatever was at the path before.
TEST(Pipeline, FirstFrameDumpOnlyOnRequestAndOnlyForTheOwner) {
  const std::string dump = "/tmp/native_decoded_f0.raw";
  const std::string victim = testsupport::make_temp_dir("victim") + "/precious";
  enum class Before { nothing, link, readable_file };
  const struct {
    const char* request;
    Before before;
  } cases[] = {
      {nullptr, Before::nothing}, {"0", Before::nothing},       {"1", Before::nothing},
      {"1", Before::link},        {"1", Before::readable_file},
  };
  const std::string clip = write_clip(2);
  std::vector<uint8_t> first_frame;
  {
    ClipReader reader{};
    ASSERT_EQ(clip_open(&reader, clip.c_str()), 0);
    std::vector<uint16_t> frame(size_t(kWidth * kHeight));
    ASSERT_EQ(clip_read_frame(&reader, frame.data()), 0);
    clip_close(&reader);
    for (const uint16_t v : frame) first_frame.insert(first_frame.end(), {uint8_t(v), uint8_t(v >> 8)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.request ? c.request : "unset") << " / " << int(c.before));
    const testsupport::ScopedEnv request("QUENRA_DEBUG_DUMP", c.request);
    ASSERT_TRUE(testsupport::write_bytes(victim, {'k', 'e', 'e', 'p'}));
    std::error_code error;
    std::filesystem::remove(dump, error);
    if (c.before == Before::link) std::filesystem::create_symlink(victim, dump, error);
    if (c.before == Before::readable_file) {
      ASSERT_TRUE(testsupport::write_bytes(dump, {'o', 'l', 'd'}));
      ASSERT_EQ(::chmod(dump.c_str(), 0644), 0);
    }
    ASSERT_FALSE(error) << error.message();
    const std::string out = testsupport::make_temp_dir("dump") + "/denoised";
    DenoiseParams p = params_with(2);
    EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, nullptr, nullptr), 0);
    EXPECT_EQ(std::filesystem::file_size(victim), 4u);
    const bool requested = c.request && c.request[0] == '1';
    struct stat info {};
    ASSERT_EQ(::lstat(dump.c_str(), &info) == 0, requested);
    if (requested) {
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(base::read_file(dump, bytes));
      EXPECT_TRUE(bytes == first_frame);
    }
    std::filesystem::remove(dump, error);
  }
}

}  // namespace
