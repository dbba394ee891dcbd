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
#include "codecs/prores_raw.h"
#include "engine/engine.h"
#include "engine/job_settings.h"
#include "engine/temporal_dispatch.h"
#include "formats/clip.h"
#include "formats/quicktime/quicktime.h"
#include "formats/tiff_writer.h"
#include "synthetic/synthetic_clip.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/peers.h"
#include "tests/support/scoped_env.h"

namespace {

// Small clips are written to temporary folders, run through denoise_file, and judged by the return
// code, the output files and, in several tests, the JobReport read afterwards. The writers and
// identities() share one cell layout: a frame's number goes in as the position of a bright block
// and comes back out as the index of the brightest cell. The expected codes are 0 for success, -1
// for input that does not load, -2 for a refused output, -4 for a failed write and -5 for a
// cancel. Report checks must come straight after the job they concern, before another job runs.
constexpr int kWidth = 64, kHeight = 48;

// The grid is 8 cells across and 6 down, so identities run from 0 to 47. A clip of more than 48
// frames would repeat them, and identities() could no longer tell those frames apart.
constexpr int kCell = 8, kCellsAcross = kWidth / kCell, kCells = kCellsAcross * (kHeight / kCell);

// Cells are numbered row by row from the top left. Sample 650 lies at x = 10, y = 10, so it falls
// in cell 1 + 8 * 1 = 9.
bool in_cell(size_t sample, int cell) {
  const int x = int(sample % kWidth), y = int(sample / kWidth);
  return x / kCell + kCellsAcross * (y / kCell) == cell;
}

// Besides the block, each frame carries the same fixed pattern of 0 to 60 added to its samples.
// The peak of 60060 still fits in 16 bits, and nothing here is random, so two calls with the same
// number give identical frames.
std::vector<uint16_t> frame_with_identity(int i) {
  std::vector<uint16_t> samples(size_t(kWidth * kHeight));
  for (size_t k = 0; k < samples.size(); ++k) {
    samples[k] = uint16_t((in_cell(k, i % kCells) ? 60000 : 6400) + (k * 7919 % 61));
  }
  return samples;
}

// A DNG sequence holding the frames of the given identities, each named after its identity.
std::string write_clip_of(const std::vector<int>& ids) {
  // Naming by identity rather than by position means that a left-out frame leaves a gap in the
  // numbers: {0, 2} gives A_0000.dng and A_0002.dng. Tests that compare names with a reference
  // clip rely on this. A repeated identity would overwrite its own file.
  const std::string dir = testsupport::make_temp_dir("clip");
  tiff::DngFrameDescription d;
  d.width = kWidth;
  d.height = kHeight;
  for (const int i : ids) {
    const std::vector<uint16_t> samples = frame_with_identity(i);
    char name[32];
    std::snprintf(name, sizeof name, "/A_%04d.dng", i);
    // The check is an EXPECT because this function returns a value, and GoogleTest's ASSERT macros
    // work only in functions returning void.
    EXPECT_TRUE(base::write_file_atomic(dir + name, tiff::build_dng_frame(d, samples.data())));
  }
  return dir;
}

// Zero frames gives an empty list; a negative count must not be passed, as it would turn into a
// huge size.
std::vector<int> first_frames(int frames) {
  std::vector<int> ids(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) ids[size_t(i)] = i;
  return ids;
}

std::string write_clip(int frames) { return write_clip_of(first_frames(frames)); }

// The same frames as a ProRes RAW movie.
std::string write_movie_of(const std::vector<int>& ids) {
  const std::string path = testsupport::make_temp_dir("movie") + "/clip.mov";
  MovWriter writer;
  EXPECT_EQ(mov_writer_open(&writer, path.c_str(), kWidth, kHeight), 0);
  // One buffer serves all the frames. Its 1 MiB is ample beside the 64 * 48 * 2 = 6144 bytes of an
  // uncompressed frame.
  std::vector<uint8_t> encoded(size_t(1) << 20);
  for (const int i : ids) {
    const int64_t size = prores_raw_enc(frame_with_identity(i).data(), kWidth, kHeight, encoded.data(), encoded.size());
    EXPECT_GT(size, 0);
    EXPECT_EQ(mov_writer_write_frame(&writer, encoded.data(), int(size)), 0);
  }
  // Closing is checked like the writes, since the movie is read back by path only after this
  // function returns.
  EXPECT_EQ(mov_writer_close(&writer), 0);
  return path;
}

std::string write_movie(int frames) { return write_movie_of(first_frames(frames)); }

// The source frame each output file holds, by its brightest cell.
std::vector<int> identities(const std::string& dir) {
  std::vector<int> ids;
  ClipReader reader{};
  // A path that does not open gives an empty list, the same result as a clip without frames, so
  // tests expecting no output can compare with an empty vector.
  if (clip_open(&reader, dir.c_str()) != 0) return ids;
  std::vector<uint16_t> frame(size_t(reader.width) * size_t(reader.height));
  // Any non-zero result ends the loop, whether the clip is over or a frame fails to decode. An
  // unreadable frame therefore shows up as a list that is too short.
  while (clip_read_frame(&reader, frame.data()) == 0) {
    std::vector<double> sums(kCells, 0.0);
    for (size_t k = 0; k < frame.size(); ++k) {
      // The cell arithmetic uses the constants above and not the reader's size, so the clip must
      // be 64 x 48. Summing 64 samples per cell puts the marked cell near 3.8 million against
      // about 0.4 million elsewhere, a gap that filtering noise cannot close.
      sums[size_t((int(k % kWidth) / kCell) + kCellsAcross * (int(k / kWidth) / kCell))] += frame[k];
    }
    ids.push_back(int(std::max_element(sums.begin(), sums.end()) - sums.begin()));
  }
  clip_close(&reader);
  return ids;
}

// Value initialisation zeroes every other field, so by default there is no dark frame, no
// overwriting and no skipping of bad frames. A start and end of 0 make the job run over the whole
// clip.
DenoiseParams params_with(int window, int mode = 2) {
  DenoiseParams p{};
  p.windowSize = window;
  p.tfMode = mode;
  return p;
}

// Asks for a stop at one exact progress value. The object is handed over as the raw context
// pointer, so it must outlive the denoise_file call.
struct Cancel {
  int at;
  static int32_t callback(int32_t done, int32_t, void* context) {
    return done == static_cast<Cancel*>(context)->at ? 1 : 0;
  }
};

// The range is half open: start 3 with end 11 yields frames 3 to 10. The mode comes last among the
// integers, and the tables fill these fields by position, so their order matters.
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
    // The last path component does not exist yet, which leaves it to the job to create the output
    // folder.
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
    // Names and contents are checked separately, because a shift by one frame could leave the
    // names right while each file held its neighbour's picture.
    EXPECT_EQ(testsupport::sorted_names(out), names);
    EXPECT_EQ(identities(out), c.expected);
  }
}

TEST(Pipeline, CancelKeepsTheFramesWrittenSoFar) {
  const std::string clip = write_clip(10);
  // The values cover a stop before any work, a stop while nothing is written yet, and a stop
  // midway. The input clip is shared by the three jobs.
  for (const int at : {0, 1, 4}) {
    SCOPED_TRACE(at);
    const std::string out = testsupport::make_temp_dir("cancel") + "/denoised";
    DenoiseParams p = params_with(5);
    Cancel cancel{at};
    EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, &Cancel::callback, &cancel), -5);
    std::vector<int> expected;
    // With at = 4 the loop gives 0, 1, 2, and with 0 or 1 it gives nothing: when a job reports 4
    // frames done, the fourth is not yet on disk and the cancel keeps it from being written.
    for (int i = 0; i + 2 <= at; ++i) expected.push_back(i);  // frames 0 ... at - 2
    EXPECT_EQ(identities(out), expected);
  }
}

TEST(Pipeline, ReportsProgressFromZeroToTheEnd) {
  const std::string clip = write_clip(6);
  std::vector<int> calls;
  const auto record = [](int32_t done, int32_t total, void* context) -> int32_t {
    auto* seen = static_cast<std::vector<int>*>(context);
    // Both arguments are packed into one number, so 306 means 3 of 6. This stays unambiguous while
    // the total is below 100.
    seen->push_back(done * 100 + total);
    return 0;
  };
  const std::string out = testsupport::make_temp_dir("progress") + "/denoised";
  DenoiseParams p = params_with(3);
  ASSERT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, record, &calls), 0);
  // Six frames make seven calls, as the job reports once before the first frame and once after
  // each one. A repeated, missing or reordered call changes the list.
  EXPECT_EQ(calls, (std::vector<int>{6, 106, 206, 306, 406, 506, 606}));
}

TEST(Pipeline, AWriterFailureEndsTheJobWithMinus4) {
  const std::string clip = write_clip(8);
  const std::string out = testsupport::make_temp_dir("fail") + "/denoised";
  // The folder exists beforehand although overwriting is not allowed. The job must get past that
  // check, since the expected result is -4 and not -2.
  ASSERT_TRUE(base::make_directory(out));
  // A directory where frame 3's file must go makes its rename fail.
  ASSERT_TRUE(base::make_directory(out + "/A_0003.dng"));
  DenoiseParams p = params_with(3);
  EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, nullptr, nullptr), -4);
  const auto ids = identities(out);
  // This must be an ASSERT: the next line builds a range of three elements, which would run past
  // the end of a shorter list. Only those three are compared; what follows them is left open.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 3), (std::vector<int>{0, 1, 2}));
}

// The frames of a clip as its reader delivers them, and for a sequence its file names.
struct ClipContents {
  std::vector<std::string> names;
  std::vector<std::vector<uint16_t>> frames;
  // The defaulted comparison is exact, sample for sample, with no tolerance for rounding.
  bool operator==(const ClipContents&) const = default;
};

ClipContents contents_of(const std::string& path) {
  ClipContents contents;
  // A movie has no file names to gather, so its list stays empty and the comparison of two movies
  // rests on the frames alone.
  if (base::path_kind(path) == base::PathKind::directory) contents.names = testsupport::sorted_names(path);
  ClipReader reader{};
  if (clip_open(&reader, path.c_str()) != 0) return contents;
  std::vector<uint16_t> frame(size_t(reader.width) * size_t(reader.height));
  while (clip_read_frame(&reader, frame.data()) == 0) contents.frames.push_back(frame);
  clip_close(&reader);
  return contents;
}

// The first three kinds apply to a DNG sequence and the last to a movie. A deletion during the job
// is the only one that damaged_clip does not carry out itself; DeleteAt does it from the progress
// callback.
enum class Damage { truncated_file, dangling_link, deleted_during_job, damaged_packet };

// Deletes one file of the clip when the job reports a given progress: before the pipeline
// reads it, as long as it lies beyond the window of that frame.
struct DeleteAt {
  int at;
  std::string file;
  static int32_t callback(int32_t done, int32_t, void* context) {
    auto* self = static_cast<DeleteAt*>(context);
    // The callback returns 0 afterwards, so the job carries on and has to discover the loss
    // itself.
    if (done == self->at) std::filesystem::remove(self->file);
    return 0;
  }
};

// Must give the same names as write_clip_of, because it is used to find the file to damage.
std::string dng_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "A_%04d.dng", i);
  return name;
}

// A clip of frames 0 ... frames - 1 in which frame `bad` cannot be read (or, for a deletion
// during the job, will not be).
std::string damaged_clip(Damage damage, int frames, int bad) {
  if (damage == Damage::damaged_packet) {
    const std::string movie = write_movie(frames);
    // The movie is opened once just to learn where the packet starts, and closed again before the
    // bytes are changed.
    MovReaderState reader;
    EXPECT_EQ(mov_reader_open(&reader, movie.c_str()), 0);
    const uint64_t offset = reader.frame_offsets[size_t(bad)];
    mov_reader_close(&reader);
    // The mode r+b changes bytes in place. Opening with w would empty the file, and the length
    // must stay the same for the offsets of the other packets to hold.
    std::FILE* file = std::fopen(movie.c_str(), "r+b");
    EXPECT_NE(file, nullptr);
    const uint8_t zeros[8] = {};  // the packet's size and 'prrf' tag
    EXPECT_EQ(std::fseek(file, long(offset), SEEK_SET), 0);
    EXPECT_EQ(std::fwrite(zeros, 1, sizeof zeros, file), sizeof zeros);
    std::fclose(file);
    return movie;
  }
  const std::string clip = write_clip(frames);
  const std::string file = clip + "/" + dng_name(bad);
  if (damage == Damage::truncated_file) {
    // Half the file is kept, so the name is still listed and the failure comes from the contents.
    std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
  } else if (damage == Damage::dangling_link) {
    // The real file has to go first, as a link cannot be created over an existing name. The target
    // gone.dng is never made, so the name is listed but leads nowhere.
    std::filesystem::remove(file);
    std::filesystem::create_symlink(clip + "/gone.dng", file);
  }
  return clip;
}

// A frame that cannot be read never yields an output frame that is not the clip's: the job
// stops before it, or (skipBadFrames) leaves it out, and either way fails naming it. What it
// writes is exactly what a job on the clip without that frame writes.
TEST(Pipeline, AnUnreadableFrameEndsTheOutputOrIsLeftOut) {
  constexpr int kFrames = 10;
  const struct {
    const char* what;
    Damage damage;
    int bad, mode;
  } cases[] = {
      {"truncated DNG file", Damage::truncated_file, 6, 2},
      {"truncated DNG file inside the first window", Damage::truncated_file, 1, 2},
      {"dangling link, guided NLM", Damage::dangling_link, 5, 0},
      {"file deleted during the job", Damage::deleted_during_job, 8, 2},
      {"damaged ProRes RAW packet", Damage::damaged_packet, 4, 2},
      {"damaged last ProRes RAW packet", Damage::damaged_packet, kFrames - 1, 2},
  };
  for (const auto& c : cases) {
    // For bad frame 6 of 10, stopping keeps 0 to 5, while skipping keeps 0 to 5 and 7 to 9.
    for (const int skip : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (skip ? ", skipping" : ", stopping"));
      const bool movie = c.damage == Damage::damaged_packet;
      const std::string clip = damaged_clip(c.damage, kFrames, c.bad);
      const std::string out = testsupport::make_temp_dir("bad") + (movie ? "/denoised.mov" : "/denoised");
      DenoiseParams p = params_with(5, c.mode);
      p.skipBadFrames = skip;
      // Deleting at progress 1 leaves time: with a window of 5, the frames then in use end well
      // before frame 8. The object is built for every case but its callback is passed only for the
      // deletion case.
      DeleteAt deletion{1, clip + "/" + dng_name(c.bad)};
      const bool deletes = c.damage == Damage::deleted_during_job;
      // The result is -1 even when skipping lets the job reach the end, so a caller still learns
      // that the output is incomplete.
      EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, deletes ? &DeleteAt::callback : nullptr, &deletion), -1);
      JobReport report{};
      // Read now, because the reference job below replaces what the last report describes.
      denoise_last_report(&report);
      EXPECT_NE(std::string(report.failure).find("frame " + std::to_string(c.bad) + " cannot be read"),
                std::string::npos)
          << report.failure;

      // The same job on the clip the readable frames make.
      std::vector<int> kept;
      for (int i = 0; i < kFrames; ++i) {
        if (i < c.bad || (skip && i != c.bad)) kept.push_back(i);
      }
      const std::string reference_clip = movie ? write_movie_of(kept) : write_clip_of(kept);
      const std::string reference = testsupport::make_temp_dir("bad_ref") + (movie ? "/denoised.mov" : "/denoised");
      // The reference job leaves skipBadFrames at 0, so it must succeed on readable frames alone.
      // Window and mode have to match the damaged job, since the comparison is exact.
      DenoiseParams clean = params_with(5, c.mode);
      ASSERT_EQ(denoise_file(reference_clip.c_str(), reference.c_str(), &clean, nullptr, nullptr), 0);
      EXPECT_EQ(identities(out), kept);
      EXPECT_TRUE(contents_of(out) == contents_of(reference));
    }
  }
}

// Frames before the range are only passed over: one that cannot be read is not an error,
// and the range still starts at its own first frame.
TEST(Pipeline, AnUnreadableFrameBeforeTheRangeIsPassedOver) {
  for (const Damage damage : {Damage::truncated_file, Damage::damaged_packet}) {
    SCOPED_TRACE(damage == Damage::truncated_file ? "DNG sequence" : "movie");
    const bool movie = damage == Damage::damaged_packet;
    const std::string clip = damaged_clip(damage, 8, 1);
    const std::string out = testsupport::make_temp_dir("bad_before") + (movie ? "/denoised.mov" : "/denoised");
    DenoiseParams p = params_with(3);
    // The unreadable frame is 1 and the range starts at 3. Success is expected without
    // skipBadFrames, and a start counted in readable frames only would wrongly begin at 4.
    p.startFrame = 3;
    EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, nullptr, nullptr), 0);
    EXPECT_EQ(identities(out), (std::vector<int>{3, 4, 5, 6, 7}));
  }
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
    // The start value doubles as the mode switch: only the trimmed case starts at 2, and it runs
    // mode 0; the others run mode 2.
    DenoiseParams p = params_with(c.window, c.start == 2 ? 0 : 2);
    p.outputFormat = c.output_format;
    p.startFrame = c.start;
    p.endFrame = c.end;
    Cancel cancel{c.cancel_at};
    EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, c.cancel_at < 0 ? nullptr : &Cancel::callback, &cancel),
              c.result);
    // This also holds for the cancelled job, whose movie must be closed properly to be recognised
    // and read back.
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
  // Row 10, column 10, which is sample 650.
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
  // The dark level at the hot pixel is 30000 - 23600 = 6400 below the clip's, so subtraction
  // brings it exactly to its surroundings. Elsewhere the dark frame is 0 and changes nothing.
  write_frames(dir + "/dark", 0, 23600, 2);
  // Kept in a named string because the parameters hold only a pointer to its characters, which
  // must stay valid during the job.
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
      // The defect is the same in all four frames, so averaging over time cannot remove it. This
      // run shows that the corrected result is due to the dark frame.
      EXPECT_GT(frame[hot], 20000);
    }
  }
}

TEST(Pipeline, RefusesToWriteOverItsInput) {
  const std::string clip = write_clip(3);
  DenoiseParams p = params_with(3);
  EXPECT_EQ(denoise_file(clip.c_str(), clip.c_str(), &p, nullptr, nullptr), -2);
  EXPECT_EQ(testsupport::sorted_names(clip).size(), 3u);
  EXPECT_EQ(identities(clip), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(denoise_file((clip + "/missing").c_str(), "/tmp/x", &p, nullptr, nullptr), -1);
}

// An output folder already holding a clip: refused unless overwriting is allowed; once this
// job has written a frame the old clip's other frames go, other files stay; a job failing
// before its first frame leaves the old clip whole.
TEST(Pipeline, ExistingDngOutputIsRefusedOrReplacedWhole) {
  const auto names = [](std::vector<int> frames, bool with_notes) {
    std::vector<std::string> out;
    for (const int i : frames) {
      char name[32];
      std::snprintf(name, sizeof name, "A_%04d.dng", i);
      out.push_back(name);
    }
    // Lower-case letters sort after the capital A of the frame names, so the notes belong at the
    // end of a sorted list.
    if (with_notes) out.push_back("notes.txt");
    return out;
  };
  const std::string clip = write_clip(6);
  const struct {
    const char* what;
    int overwrite, start, end, cancel_at;
    bool missing_dark_frame;
    int result;
    std::vector<std::string> left;
  } cases[] = {
      {"refused", 0, 0, 0, -1, false, -2, names({0, 1, 2, 3, 4, 5}, true)},
      {"replaced by a shorter clip", 1, 3, 5, -1, false, 0, names({3, 4}, true)},
      {"cancelled after two frames", 1, 0, 0, 3, false, -5, names({0, 1}, true)},
      {"failed before a frame", 1, 3, 5, -1, true, -1, names({0, 1, 2, 3, 4, 5}, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh old clip with the same names as the new one, so leftover frames are
    // visible by name: after writing 3 and 4, the old 0, 1, 2 and 5 must be gone.
    const std::string out = write_clip(6);
    ASSERT_TRUE(base::write_file_atomic(out + "/notes.txt", std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    DenoiseParams p = params_with(3);
    p.overwriteOutput = c.overwrite;
    p.startFrame = c.start;
    p.endFrame = c.end;
    p.darkFramePath = c.missing_dark_frame ? "/nonexistent/dark" : nullptr;
    Cancel cancel{c.cancel_at};
    EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, c.cancel_at < 0 ? nullptr : &Cancel::callback, &cancel),
              c.result);
    EXPECT_EQ(testsupport::sorted_names(out), c.left);
  }
  EXPECT_EQ(testsupport::sorted_names(clip), names({0, 1, 2, 3, 4, 5}, false)) << "the input is never touched";
}

TEST(Pipeline, ExistingMovieIsReplacedOnlyWhenAllowed) {
  const std::string clip = write_movie(3);
  const std::string out = testsupport::make_temp_dir("existing") + "/denoised.mov";
  const std::vector<uint8_t> old_bytes = {'o', 'l', 'd'};
  ASSERT_TRUE(base::write_file_atomic(out, old_bytes));
  DenoiseParams p = params_with(3);
  // The three jobs share one output path and must run in this order: the old bytes have to survive
  // the refusal and the early failure before the last job replaces them.
  EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, nullptr, nullptr), -2);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(base::read_file(out, bytes));
  EXPECT_EQ(bytes, old_bytes);
  // Overwriting is allowed from here on, so the next failure comes from the dark frame and not
  // from the refusal tested above.
  p.overwriteOutput = 1;
  p.darkFramePath = "/nonexistent/dark";
  EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, nullptr, nullptr), -1);
  ASSERT_TRUE(base::read_file(out, bytes));
  EXPECT_EQ(bytes, old_bytes) << "a job failing before its first frame leaves the old movie";
  p.darkFramePath = nullptr;
  EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, nullptr, nullptr), 0);
  EXPECT_EQ(identities(out), (std::vector<int>{0, 1, 2}));
}

// What the user named must load: the job fails as an input error and creates no output.
TEST(Pipeline, NamedInputsThatDoNotLoadFailTheJob) {
  const std::string clip = write_clip(3);
  const std::string bad_profile = testsupport::make_temp_dir("profile") + "/bad.hpxl";
  // Four bytes that are neither a clip nor a profile, used below in both roles.
  ASSERT_TRUE(base::write_file_atomic(bad_profile, std::vector<uint8_t>{'N', 'O', 'P', 'E'}));
  const struct {
    const char* what;
    const char* dark;
    const char* profile;
    int iso, cnn;
  } cases[] = {
      {"missing dark frame", "/nonexistent/dark", nullptr, 0, 0},
      {"dark frame that is not a clip", bad_profile.c_str(), nullptr, 0, 0},
      {"missing hot-pixel profile", nullptr, "/nonexistent.hpxl", 800, 0},
      {"hot-pixel profile that is not one", nullptr, bad_profile.c_str(), 800, 0},
      {"CNN without its weights", nullptr, nullptr, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.cnn && cnn_weights_available()) continue;  // weights installed here: nothing to refuse
    const std::string out = testsupport::make_temp_dir("named") + "/denoised";
    DenoiseParams p = params_with(3);
    p.darkFramePath = c.dark;
    p.hotPixelProfilePath = c.profile;
    p.iso = c.iso;
    p.useCNN = c.cnn;
    EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, nullptr, nullptr), -1);
    // The output folder must not even exist, so loading has to be checked before the output is
    // created.
    EXPECT_EQ(base::path_kind(out), base::PathKind::missing);
    JobReport report{};
    denoise_last_report(&report);
    EXPECT_NE(std::string(report.failure).find("cannot be "), std::string::npos) << report.failure;
  }
}

// The range's first frame is decoded before the frame ring is sized: a clip whose first
// frame opens but cannot be decoded fails without the ring growing to the job's window.
TEST(Pipeline, AnUndecodableFirstFrameFailsBeforeTheRingIsSized) {
  const std::string clip = write_clip(4);
  testsupport::DngFixture f;
  f.width = kWidth;
  f.height = kHeight;
  f.compression = 7;
  // As many bytes as real lossless JPEG data, but no JPEG in them.
  auto segments = testsupport::encode_dng_segments(f, frame_with_identity(0));
  // Only the contents change; the segment sizes stay, so the file still opens and the failure
  // waits until decoding.
  for (auto& segment : segments) std::fill(segment.begin(), segment.end(), uint8_t(0x5A));
  ASSERT_TRUE(base::write_file_atomic(clip + "/A_0000.dng", testsupport::make_dng_from_segments(f, segments)));
  // Puts the ring in a known small state with no slot 1. If the job had resized it for its window
  // of 4, slot 1 would exist afterwards.
  ASSERT_EQ(tf_ring_init(1, 2, 2), 0);
  const std::string out = testsupport::make_temp_dir("undecodable") + "/denoised";
  const DenoiseParams p = params_with(4);
  EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, nullptr, nullptr), -1);
  EXPECT_EQ(tf_frame_slot(1), nullptr) << "the ring was sized for the job";
  JobReport report{};
  denoise_last_report(&report);
  EXPECT_NE(std::string(report.failure).find("failed to read any frames"), std::string::npos) << report.failure;
}

// What the job ran with, as a front end's summary shows it.
TEST(Pipeline, ReportsTheSettingsItRanWith) {
  const std::string dir = testsupport::make_temp_dir("report");
  SyntheticClipSettings settings;  // noisy enough for the first frame to give a model
  settings.width = 256;
  settings.height = 128;
  settings.frames = 6;
  ASSERT_EQ(write_synthetic_clip((dir + "/clip").c_str(), settings), 0);
  const std::string clip = dir + "/clip/noisy";
  const struct {
    const char* what;
    int window, mode;
    float black;
    int result, frames, window_used, noise_source;
  } cases[] = {
      {"window capped by the clip", 15, 2, 0, 0, 6, 6, 2},
      {"given noise model", 3, 0, 5000, 0, 6, 3, 1},
      {"HQ fits its model", 5, 3, 0, 0, 6, 5, 3},
      {"failed job", 3, 2, 0, -2, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Using the input as its own output is what makes the last case fail with -2.
    const std::string out = c.result == -2 ? clip : testsupport::make_temp_dir("report_out") + "/denoised";
    DenoiseParams p = params_with(c.window, c.mode);
    p.noiseBlackLevel = c.black;
    EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, nullptr, nullptr), c.result);
    JobReport report{};
    denoise_last_report(&report);
    // The failed case follows successful ones and expects zeros, which shows that the report does
    // not carry over values from an earlier job.
    EXPECT_EQ(report.frames, c.frames);
    EXPECT_EQ(report.windowSize, c.window_used);
    EXPECT_EQ(report.noiseSource, c.noise_source);
    if (c.result == 0) {
      EXPECT_EQ(report.tfMode, c.mode);
    }
    if (c.black > 0) {
      EXPECT_EQ(report.noiseBlackLevel, c.black);
    }
    // The failure text is empty exactly when the job succeeds.
    EXPECT_EQ(report.failure[0] == 0, c.result == 0) << report.failure;
  }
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
    // The dump is compared byte by byte, low byte first: a sample of 0x1234 is expected as 0x34,
    // 0x12.
    for (const uint16_t v : frame) first_frame.insert(first_frame.end(), {uint8_t(v), uint8_t(v >> 8)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.request ? c.request : "unset") << " / " << int(c.before));
    const testsupport::ScopedEnv request("QUENRA_DEBUG_DUMP", c.request);
    ASSERT_TRUE(testsupport::write_bytes(victim, {'k', 'e', 'e', 'p'}));
    std::error_code error;
    // Removing a symbolic link deletes the link and not its target, so the victim file survives
    // the clean-up between cases.
    std::filesystem::remove(dump, error);
    if (c.before == Before::link) std::filesystem::create_symlink(victim, dump, error);
    if (c.before == Before::readable_file) {
      ASSERT_TRUE(testsupport::write_bytes(dump, {'o', 'l', 'd'}));
      // Readable by everyone on purpose: a dump that merely reused this file would keep these
      // permissions and fail the 0600 check below.
      ASSERT_EQ(::chmod(dump.c_str(), 0644), 0);
    }
    ASSERT_FALSE(error) << error.message();
    const std::string out = testsupport::make_temp_dir("dump") + "/denoised";
    DenoiseParams p = params_with(2);
    EXPECT_EQ(denoise_file(clip.c_str(), out.c_str(), &p, nullptr, nullptr), 0);
    // Still the four bytes written above; a dump that followed the link would have replaced them
    // with a whole frame.
    EXPECT_EQ(std::filesystem::file_size(victim), 4u);
    const bool requested = c.request && c.request[0] == '1';
    struct stat info {};
    // Unlike stat, lstat does not follow links, so a link left in place would be seen as a link
    // and fail the regular-file check. A request of "0" counts as no request.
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
