// The movie writer against our own reader: the sample tables it writes must index the frames
// it wrote, the atoms must have the layout other players expect, and no failure may leave a
// complete-looking movie under the final name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "base/byte_reader.h"
#include "base/files.h"
#include "formats/quicktime/quicktime.h"
#include "tests/support/mov_fixture.h"
#include "tests/support/peers.h"

namespace {

using testsupport::atom;
using testsupport::Bytes;
using testsupport::cat;

// Fills the whole frame with the one value that frame_byte gives for its index, so a test can
// rebuild the expected content from index and size alone.
Bytes frame_bytes(size_t frame, uint32_t size) { return Bytes(size, testsupport::frame_byte(frame)); }

Bytes read_all(const std::string& path) {
  Bytes bytes;
  EXPECT_TRUE(base::read_file(path, bytes)) << path;
  return bytes;
}

// Reads a big-endian value, the byte order of QuickTime atoms, at an absolute offset in the movie.
// Callers add an atom's body() to a field offset, so 0 here is the start of the file and not of an
// atom.
uint32_t u32_at(const Bytes& bytes, size_t offset) {
  base::ByteReader r(bytes, base::ByteOrder::big);
  r.seek(offset);
  return r.u32();
}

uint64_t u64_at(const Bytes& bytes, size_t offset) {
  base::ByteReader r(bytes, base::ByteOrder::big);
  r.seek(offset);
  return r.u64();
}

// Follows a path of first children from the top level; fails the test when one is missing.
MovAtom atom_at_path(const Bytes& movie, std::initializer_list<const char*> path) {
  // Starts from a stand-alone range with offset 0 and the movie's whole size, so the first search
  // runs over the top-level atoms.
  MovAtom atom_found{0, movie.size(), 0, 0};
  for (const char* type : path) {
    // Packs the four characters with the first in the highest byte, so "moov" becomes 0x6d6f6f76.
    // The uint8_t casts keep a character above 0x7f, such as 0xa9, from sign-extending over the
    // other bytes.
    const uint32_t code = uint32_t(uint8_t(type[0])) << 24 | uint32_t(uint8_t(type[1])) << 16 |
                          uint32_t(uint8_t(type[2])) << 8 | uint32_t(uint8_t(type[3]));
    // The body and end of the current atom are evaluated before the call, so the same variable can
    // receive the child and become the range of the next step. EXPECT is used because ASSERT
    // cannot appear in a function that returns a value.
    EXPECT_GE(find_atom(std::span<const uint8_t>(movie), atom_found.body(), atom_found.end(), code, &atom_found), 0)
        << type;
  }
  return atom_found;
}

// Gives each test a directory and a helper for the ordinary open, write and close sequence. Tests
// that need a failure, a limit or an unclosed writer drive MovWriter themselves.
class MovWriterTest : public ::testing::Test {
 protected:
  // Opens, writes the frames and closes, expecting every step to succeed.
  void write_movie(const std::string& path, const std::vector<uint32_t>& sizes, int width = 64, int height = 32,
                   const std::string& metadata_source = "") {
    // The ASSERT macros return from this helper alone, not from the calling test, so a test goes
    // on after a failure here and its own checks then run against a missing or partial movie.
    MovWriter writer;
    ASSERT_EQ(mov_writer_open(&writer, path.c_str(), width, height), 0);
    // An empty source name means no metadata. The copy comes before the first frame here, although
    // the copied atoms end up after the track, at the end of the movie.
    if (!metadata_source.empty()) {
      ASSERT_EQ(mov_writer_copy_metadata(&writer, metadata_source.c_str()), 0);
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
      const Bytes frame = frame_bytes(i, sizes[i]);
      ASSERT_EQ(mov_writer_write_frame(&writer, frame.data(), int(frame.size())), 0) << i;
    }
    ASSERT_EQ(mov_writer_close(&writer), 0);
  }
  // GoogleTest builds a new fixture object for every test, so make_temp_dir runs once per test and
  // the tests don't share output files through this member.
  std::string dir_ = testsupport::make_temp_dir("movwriter");
};

// Checks one three-frame movie from both sides: through our reader's sample tables, then byte by
// byte against the expected atom layout. The sizes differ by one byte each, so an offset computed
// from a wrong size cannot match.
TEST_F(MovWriterTest, OurReaderIndexesTheFramesWritten) {
  const std::string path = dir_ + "/clip.mov";
  testing::internal::CaptureStderr();
  write_movie(path, {1000, 1001, 1002}, 5760, 3040);
  // The 'mdat' count includes its 16-byte header: 16 + 1000 + 1001 + 1002 = 3019.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mov_writer: wrote 3 frames, mdat=3019 bytes\n");

  MovReaderState state;
  testing::internal::CaptureStderr();
  // The streamed message is evaluated only on failure, so the captured text is fetched here or on
  // the next line, never both. The capture has to end either way, because GoogleTest allows one
  // stderr capture at a time.
  ASSERT_EQ(mov_reader_open(&state, path.c_str()), 0) << testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.width, 5760);
  EXPECT_EQ(state.height, 3040);
  EXPECT_EQ(state.frame_sizes, (std::vector<uint32_t>{1000, 1001, 1002}));
  // Frame data starts at 40, after 24 bytes of 'ftyp' and the 16-byte 'mdat' header. The later
  // offsets add the sizes before them: 40 + 1000 = 1040, and 1040 + 1001 = 2041.
  EXPECT_EQ(state.frame_offsets, (std::vector<uint64_t>{40, 1040, 2041}));
  mov_reader_close(&state);

  const Bytes movie = read_all(path);
  for (size_t i = 0; i < 3; ++i) {
    // Closed form of the offsets for sizes 1000 + i; for i = 2 it gives 40 + 2000 + 1 = 2041. At i
    // = 0 the unsigned i - 1 wraps, but the product with zero is still zero.
    const uint64_t offset = 40 + 1000 * i + (i * (i - 1)) / 2;
    EXPECT_EQ(Bytes(movie.begin() + ptrdiff_t(offset), movie.begin() + ptrdiff_t(offset + 1000 + i)),
              frame_bytes(i, uint32_t(1000 + i)))
        << i;
  }
  // 'ftyp', then 'mdat' with its 64-bit size filled in, then 'moov' right after the frames.
  EXPECT_EQ(Bytes(movie.begin(), movie.begin() + 24),
            (Bytes{0,    0,    0,    24,   'f', 't', 'y', 'p', 'q', 't', ' ', ' ',
                   0x20, 0x11, 0x07, 0x00, 'q', 't', ' ', ' ', 'p', 'a', 'n', 'a'}));
  // A 32-bit size of 1 says that the real size is the 64-bit field after the atom type: 24 + 4 + 4
  // = 32, where the next line reads it.
  EXPECT_EQ(u32_at(movie, 24), 1u);
  EXPECT_EQ(u64_at(movie, 32), 3019u);
  EXPECT_EQ(atom_at_path(movie, {"moov"}).offset, 24u + 3019u);
  EXPECT_EQ(atom_at_path(movie, {"moov"}).end(), movie.size());

  // Each container must equal its 8-byte header plus its children, so a size changed in one atom
  // moves all of its parents. For 'moov' that is 8 + 108 + 566 = 682, and for 'trak' 8 + 92 + 36 +
  // 430 = 566.
  const struct {
    std::initializer_list<const char*> path;
    uint64_t size;
  } kSizes[] = {{{"moov"}, 682},
                {{"moov", "mvhd"}, 108},
                {{"moov", "trak"}, 566},
                {{"moov", "trak", "tkhd"}, 92},
                {{"moov", "trak", "edts"}, 36},
                {{"moov", "trak", "mdia"}, 430},
                {{"moov", "trak", "mdia", "hdlr"}, 33},
                {{"moov", "trak", "mdia", "minf"}, 357},
                {{"moov", "trak", "mdia", "minf", "dinf"}, 36},
                {{"moov", "trak", "mdia", "minf", "stbl"}, 260},
                {{"moov", "trak", "mdia", "minf", "stbl", "stsd"}, 128}};
  for (const auto& c : kSizes) EXPECT_EQ(atom_at_path(movie, c.path).size, c.size) << *(c.path.end() - 1);

  // 29.97 fps: 90000 units per second, 3003 per frame, 9009 for the movie.
  const MovAtom mvhd = atom_at_path(movie, {"moov", "mvhd"});
  const MovAtom mdhd = atom_at_path(movie, {"moov", "trak", "mdia", "mdhd"});
  // Offset 12 skips version and flags, creation time and modification time, four bytes each. The
  // time scale is there and the duration follows at 16; 'mdhd' has the same layout.
  EXPECT_EQ(u32_at(movie, size_t(mvhd.body()) + 12), 90000u);
  EXPECT_EQ(u32_at(movie, size_t(mvhd.body()) + 16), 9009u);
  // In 'tkhd' the track ID and a reserved word come before the duration, which puts it at 20. In
  // 'elst' it follows version, flags and the entry count, at 8.
  EXPECT_EQ(u32_at(movie, size_t(atom_at_path(movie, {"moov", "trak", "tkhd"}).body()) + 20), 9009u);
  EXPECT_EQ(u32_at(movie, size_t(atom_at_path(movie, {"moov", "trak", "edts", "elst"}).body()) + 8), 9009u);
  EXPECT_EQ(u32_at(movie, size_t(mdhd.body()) + 12), 90000u);
  EXPECT_EQ(u32_at(movie, size_t(mdhd.body()) + 16), 9009u);
  const MovAtom stts = atom_at_path(movie, {"moov", "trak", "mdia", "minf", "stbl", "stts"});
  // One run describes all three frames: the sample count at 8 and the duration of each sample at
  // 12, giving 3 * 3003 = 9009.
  EXPECT_EQ(u32_at(movie, size_t(stts.body()) + 8), 3u);
  EXPECT_EQ(u32_at(movie, size_t(stts.body()) + 12), 3003u);
  // The sample entry is ProRes RAW HQ.
  const MovAtom stsd = atom_at_path(movie, {"moov", "trak", "mdia", "minf", "stbl", "stsd"});
  // The entry's type follows 4 bytes of version and flags, 4 of entry count and 4 of entry size.
  EXPECT_EQ(std::string(movie.begin() + ptrdiff_t(stsd.body() + 12), movie.begin() + ptrdiff_t(stsd.body() + 16)),
            "aprh");
  // The compressor name is a Pascal string: its length byte is at body + 58 and the 19 characters
  // fill 59 to 77.
  EXPECT_EQ(std::string(movie.begin() + ptrdiff_t(stsd.body() + 59), movie.begin() + ptrdiff_t(stsd.body() + 78)),
            "Apple ProRes RAW HQ");
}

TEST_F(MovWriterTest, MovieTakesItsNameOnlyWhenClosed) {
  const std::string path = dir_ + "/clip.mov";
  // The name the writer uses until the close: the final name plus a suffix with the process ID. It
  // must match the writer's own scheme, or the checks for a missing temporary below would pass
  // without proving anything.
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  const Bytes frame = frame_bytes(0, 64);
  {
    // The inner scope runs the destructor of a writer that was never closed, which has to remove
    // the temporary file.
    MovWriter writer;
    ASSERT_EQ(mov_writer_open(&writer, path.c_str(), 64, 32), 0);
    ASSERT_EQ(mov_writer_write_frame(&writer, frame.data(), int(frame.size())), 0);
    EXPECT_EQ(base::path_kind(path), base::PathKind::missing);
    EXPECT_EQ(base::path_kind(temporary), base::PathKind::file);
  }  // dropped unclosed, as when the process dies: nothing is left under either name
  EXPECT_EQ(base::path_kind(path), base::PathKind::missing);
  EXPECT_EQ(base::path_kind(temporary), base::PathKind::missing);

  // Reopening a writer abandons the movie it held.
  MovWriter writer;
  ASSERT_EQ(mov_writer_open(&writer, (dir_ + "/first.mov").c_str(), 64, 32), 0);
  // A second open without a close in between: the temporary of first.mov must go, and the writer
  // must then work normally for the new path.
  ASSERT_EQ(mov_writer_open(&writer, path.c_str(), 64, 32), 0);
  EXPECT_EQ(base::path_kind(dir_ + "/first.mov.tmp-" + std::to_string(::getpid())), base::PathKind::missing);
  ASSERT_EQ(mov_writer_write_frame(&writer, frame.data(), int(frame.size())), 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(mov_writer_close(&writer), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(base::path_kind(temporary), base::PathKind::missing);
  const Bytes closed = read_all(path);

  // Closing again, or writing after closing, changes nothing.
  EXPECT_EQ(mov_writer_close(&writer), -1);
  EXPECT_EQ(mov_writer_write_frame(&writer, frame.data(), int(frame.size())), -1);
  // The source is a complete movie that exists, so the refusal comes from the writer being closed
  // and not from the file.
  EXPECT_EQ(mov_writer_copy_metadata(&writer, path.c_str()), -1);
  EXPECT_EQ(read_all(path), closed);
  EXPECT_EQ(base::path_kind(dir_ + "/first.mov"), base::PathKind::missing);
}

// With no frames the 'mdat' is just its 16-byte header, so 'moov' starts at 24 + 16 = 40 and the
// movie is still complete.
TEST_F(MovWriterTest, MovieWithoutFramesIsComplete) {
  const std::string path = dir_ + "/empty.mov";
  testing::internal::CaptureStderr();
  write_movie(path, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mov_writer: wrote 0 frames, mdat=16 bytes\n");
  const Bytes movie = read_all(path);
  EXPECT_EQ(u64_at(movie, 32), 16u);
  const MovAtom moov = atom_at_path(movie, {"moov"});
  EXPECT_EQ(moov.offset, 40u);
  EXPECT_EQ(moov.end(), movie.size());
  // This is 36 bytes less than the 260 of the three-frame movie, as the per-frame table entries
  // are gone.
  EXPECT_EQ(atom_at_path(movie, {"moov", "trak", "mdia", "minf", "stbl"}).size, 224u);
  const MovAtom stsz = atom_at_path(movie, {"moov", "trak", "mdia", "minf", "stbl", "stsz"});
  // In 'stsz' the sample count follows version, flags and the common sample size, hence offset 8.
  EXPECT_EQ(u32_at(movie, size_t(stsz.body()) + 8), 0u);
}

// Covers a path that is itself a directory, a parent directory that does not exist, a zero width,
// and a height of 65536, one more than a 16-bit field can hold. Each refused open must leave the
// writer without a file.
TEST_F(MovWriterTest, OpenRefusesPathsItCannotFinish) {
  const struct {
    std::string path;
    int width, height;
    const char* message;
  } kCases[] = {
      {dir_, 64, 32, "mov_writer: failed to open "},
      {dir_ + "/missing/clip.mov", 64, 32, "mov_writer: failed to open "},
      {dir_ + "/clip.mov", 0, 32, "mov_writer: invalid dimensions 0x32\n"},
      {dir_ + "/clip.mov", 64, 65536, "mov_writer: invalid dimensions 64x65536\n"},
  };
  for (const auto& c : kCases) {
    MovWriter writer;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mov_writer_open(&writer, c.path.c_str(), c.width, c.height), -1) << c.path;
    // rfind with position 0 matches only at the start, so this is a prefix test; the
    // failed-to-open messages go on with text that the table leaves out.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(c.message, 0), 0u) << c.path;
    EXPECT_EQ(writer.file, nullptr);
    EXPECT_EQ(mov_writer_close(&writer), -1);
  }
  std::vector<std::string> names;
  ASSERT_TRUE(base::list_directory(dir_, names));
  // An empty directory shows that no refused open left a final or temporary file behind.
  EXPECT_TRUE(names.empty()) << names.front();
}

TEST_F(MovWriterTest, CopiedMetadataFollowsTheTrackAndKeepsTheWhiteBalance) {
  testsupport::WbMeta wb;
  wb.table = {{3200, 0.52f, 0.81f}, {5000, 0.61f, 0.55f}, {6500, 0.70f, 0.47f}};
  const Bytes meta = testsupport::make_wb_meta(wb);
  const Bytes udta = atom("udta", atom("\xa9"
                                       "nam",
                                       Bytes(72, 'x')));
  // The outer 8-byte header, the inner 8-byte header and 72 bytes of text make 88, the number
  // expected in the log message below.
  ASSERT_EQ(udta.size(), 88u);
  // A 25 fps source whose 'mdat' has a 64-bit size and comes before 'moov'.
  testsupport::MovFixture source;
  // The large 'mdat' makes the metadata search step over an atom with a 64-bit size before it
  // reaches 'moov'.
  source.large_mdat = true;
  source.moov_extra = cat({meta, udta});
  const std::string source_path = dir_ + "/source.mov";
  ASSERT_TRUE(testsupport::write_bytes(source_path, testsupport::make_mov(source)));

  const std::string plain = dir_ + "/plain.mov", copied = dir_ + "/copied.mov";
  testing::internal::CaptureStderr();
  write_movie(plain, {10, 20});
  write_movie(copied, {10, 20}, 64, 32, source_path);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("mov_writer: copied meta atom (" + std::to_string(meta.size()) + " bytes)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("mov_writer: copied udta atom (88 bytes)\n"), std::string::npos) << out;

  const Bytes without = read_all(plain), with = read_all(copied);
  const MovAtom moov = atom_at_path(with, {"moov"}), trak = atom_at_path(with, {"moov", "trak"});
  // Comparing with a movie written without metadata, from the same frames, shows that 'moov' grows
  // by exactly the two copied atoms.
  EXPECT_EQ(moov.size, atom_at_path(without, {"moov"}).size + meta.size() + udta.size());
  // Everything from the end of the track to the end of the file must be the two atoms, unchanged
  // and with nothing between or after them.
  EXPECT_EQ(Bytes(with.begin() + ptrdiff_t(trak.end()), with.end()), cat({meta, udta}));
  // The source's frame rate is not carried over.
  EXPECT_EQ(u32_at(with, size_t(atom_at_path(with, {"moov", "mvhd"}).body()) + 12), 90000u);

  float r = 0, b = 0;
  ASSERT_EQ(mov_probe_wb(copied.c_str(), &r, &b), 0);
  // Of the three table rows, these are the gains of the 5000 row.
  EXPECT_FLOAT_EQ(r, 0.61f);
  EXPECT_FLOAT_EQ(b, 0.55f);
}

// A white balance held outside ProRes RAW metadata (a DNG's AsShotNeutral) becomes the movie's
// white-balance table, which our probe reads back exactly; gains no camera gives are refused
// and leave the movie without one.
TEST_F(MovWriterTest, WhiteBalanceBecomesTheMoviesWhiteBalanceTable) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Zero, negative, NaN, infinite and enormous gains are refused in either position. The pair 1, 1
  // is stored although it equals the probe's fallback values, so only the return code and the atom
  // after the track tell it from a refusal.
  const struct {
    float r_over_g, b_over_g;
    bool stored;
  } kCases[] = {
      {2.0f, 1.0f / 0.6f, true}, {1.0f, 1.0f, true}, {0.45f, 3.25f, true}, {0.0f, 1.0f, false},
      {1.0f, -2.0f, false},      {nan, 1.0f, false}, {1.0f, inf, false},   {1.0f, 1e9f, false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string path = dir_ + "/wb" + std::to_string(n++) + ".mov";
    MovWriter writer;
    ASSERT_EQ(mov_writer_open(&writer, path.c_str(), 64, 32), 0);
    // A refusal must not spoil the writer: the frame and the close below still have to succeed in
    // every case.
    EXPECT_EQ(mov_writer_set_white_balance(&writer, c.r_over_g, c.b_over_g), c.stored ? 0 : -1) << path;
    const Bytes frame = frame_bytes(0, 50);
    ASSERT_EQ(mov_writer_write_frame(&writer, frame.data(), int(frame.size())), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(mov_writer_close(&writer), 0);
    testing::internal::GetCapturedStdout();
    float r = 0, b = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mov_probe_wb(path.c_str(), &r, &b), c.stored ? 0 : -1) << path;
    testing::internal::GetCapturedStderr();
    // The comparison is exact, even for 1 / 0.6, so the gains must survive storage without
    // rounding. After a failed probe both outputs are 1, although they start at 0 here.
    EXPECT_EQ(r, c.stored ? c.r_over_g : 1.0f) << path;
    EXPECT_EQ(b, c.stored ? c.b_over_g : 1.0f) << path;
    // The table sits after the track, where copied metadata goes.
    const Bytes movie = read_all(path);
    EXPECT_EQ(atom_at_path(movie, {"moov", "trak"}).end() < movie.size(), c.stored) << path;
  }
  MovWriter closed;
  // A writer that was never opened refuses the gains too.
  EXPECT_EQ(mov_writer_set_white_balance(&closed, 2.0f, 1.5f), -1);
}

TEST_F(MovWriterTest, MetadataRunningToTheEndOfTheSourceMoovGetsItsSize) {
  const Bytes udta = atom("udta", Bytes(12, 'u'));
  Bytes meta = atom("meta", Bytes(20, 'm'));
  // The atom is 8 + 20 = 28 bytes, so its size is held in the lowest byte alone and clearing that
  // byte makes the field 0.
  meta[3] = 0;  // size 0: it runs to the end of the source's 'moov'
  testsupport::MovFixture source;
  // 'meta' has to come last, since a size of 0 reaches to the end of the enclosing atom and would
  // take in anything behind it.
  source.moov_extra = cat({udta, meta});
  const std::string source_path = dir_ + "/source.mov", path = dir_ + "/out.mov";
  ASSERT_TRUE(testsupport::write_bytes(source_path, testsupport::make_mov(source)));
  testing::internal::CaptureStderr();
  write_movie(path, {5}, 64, 32, source_path);
  testing::internal::GetCapturedStderr();
  // Our 'moov' puts 'udta' after 'meta', so the copy must carry its real size.
  const Bytes movie = read_all(path);
  // With the 0 copied as it stands, 'meta' would swallow the 'udta' written after it. The sizes
  // are 8 + 20 = 28 and 8 + 12 = 20.
  EXPECT_EQ(atom_at_path(movie, {"moov", "meta"}).size, 28u);
  EXPECT_EQ(atom_at_path(movie, {"moov", "udta"}).size, 20u);
}

TEST_F(MovWriterTest, MetadataCopyFailuresKeepTheMovieWritable) {
  const std::string no_moov = dir_ + "/no_moov.mov";
  ASSERT_TRUE(testsupport::write_bytes(no_moov, cat({atom("ftyp", Bytes(12, 0)), atom("mdat", Bytes(40, 7))})));
  testsupport::MovFixture bare;  // a 'moov' with neither 'meta' nor 'udta'
  const std::string bare_path = dir_ + "/bare.mov";
  ASSERT_TRUE(testsupport::write_bytes(bare_path, testsupport::make_mov(bare)));
  // A missing source and one without 'moov' are errors, while a 'moov' that has no metadata to
  // copy counts as success and prints nothing.
  const struct {
    std::string source;
    int result;
    std::string message;
  } kCases[] = {
      {dir_ + "/absent.mov", -1, "mov_writer_copy_metadata: cannot open " + dir_ + "/absent.mov\n"},
      {no_moov, -1, "mov_writer_copy_metadata: no moov atom found\n"},
      {bare_path, 0, ""},
  };
  for (const auto& c : kCases) {
    const std::string path = dir_ + "/out.mov";
    MovWriter writer;
    ASSERT_EQ(mov_writer_open(&writer, path.c_str(), 64, 32), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mov_writer_copy_metadata(&writer, c.source.c_str()), c.result) << c.source;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    testing::internal::CaptureStderr();
    ASSERT_EQ(mov_writer_close(&writer), 0);
    testing::internal::GetCapturedStderr();
    // The three-frame 'moov' size less the 36 bytes of per-frame entries is 646, so neither the
    // failures nor the bare source added an atom.
    EXPECT_EQ(atom_at_path(read_all(path), {"moov"}).size, 8u + 108u + 566u - 36u) << c.source;
  }
}

// Frames of one byte keep the file small while the count reaches the limit. The refused frame must
// leave no trace in the totals: 16 + 100000 = 100016 bytes of 'mdat'.
TEST_F(MovWriterTest, FrameLimitLeavesAClosableMovie) {
  const std::string path = dir_ + "/long.mov";
  MovWriter writer;
  ASSERT_EQ(mov_writer_open(&writer, path.c_str(), 64, 32), 0);
  const uint8_t byte = 0x5a;
  for (int i = 0; i < kMovWriterMaxFrames; ++i) ASSERT_EQ(mov_writer_write_frame(&writer, &byte, 1), 0) << i;
  testing::internal::CaptureStderr();
  EXPECT_EQ(mov_writer_write_frame(&writer, &byte, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mov_writer: exceeded max frames (100000)\n");
  testing::internal::CaptureStderr();
  ASSERT_EQ(mov_writer_close(&writer), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mov_writer: wrote 100000 frames, mdat=100016 bytes\n");
  MovReaderState state;
  testing::internal::CaptureStderr();
  ASSERT_EQ(mov_reader_open(&state, path.c_str()), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.frame_count, kMovWriterMaxFrames);
  // The last frame, index 99999, follows 99999 one-byte frames that start at 40.
  EXPECT_EQ(state.frame_offsets.back(), 40u + 99999u);
  mov_reader_close(&state);
}

// Holds the process's file-size limit at `bytes` (writes beyond it fail with EFBIG instead of
// raising SIGXFSZ) until restored.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is lowered, since its default action would end the
  // process at the first write beyond the limit. Both settings belong to the whole process, so
  // every file written in the meantime is affected.
  explicit FileSizeLimit(rlim_t bytes) {
    previous_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_), 0);
    rlimit limited = previous_;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // without privileges.
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  ~FileSizeLimit() { restore(); }
  // May be called early; the flag turns the destructor's later call into a no-op. The limit is
  // lifted before the old signal handling returns.
  void restore() {
    if (restored_) return;
    restored_ = true;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &previous_), 0);
    ::signal(SIGXFSZ, previous_signal_);
  }
  // A copy would carry its own flag and restore the settings a second time, perhaps while the
  // original still needs the limit.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  sighandler_t previous_signal_ = SIG_DFL;
  bool restored_ = false;
};

// Runs two failures under one limit: a frame that fits only in part, which the writer must
// survive, and a movie whose 'moov' does not fit, which must vanish.
TEST_F(MovWriterTest, ShortWriteDropsTheFrameButNotTheMovie) {
  const std::string path = dir_ + "/short.mov";
  MovWriter writer;
  ASSERT_EQ(mov_writer_open(&writer, path.c_str(), 64, 32), 0);
  const Bytes frame0 = frame_bytes(0, 1000), frame1 = frame_bytes(1, 1000), frame2 = frame_bytes(2, 1000);
  {
    FileSizeLimit limit(2540);  // room for 500 of frame 2's 1000 bytes
    ASSERT_EQ(mov_writer_write_frame(&writer, frame0.data(), 1000), 0);
    ASSERT_EQ(mov_writer_write_frame(&writer, frame1.data(), 1000), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mov_writer_write_frame(&writer, frame2.data(), 1000), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    // The first two frames end at 40 + 2000 = 2040, which leaves 500 bytes below the limit. Error
    // 27 is EFBIG on Linux.
    EXPECT_EQ(err.rfind("mov_writer: short write at frame 2 (wrote 500 of 1000, ferror=1 errno=27: ", 0), 0u) << err;
    // With the limit still in force the 'moov' cannot be written: no movie appears at all.
    MovWriter doomed;
    ASSERT_EQ(mov_writer_open(&doomed, (dir_ + "/doomed.mov").c_str(), 64, 32), 0);
    // The frame fills the file exactly to the limit, 40 + 2500 = 2540, so the write succeeds and
    // the close is the first step to fail.
    const Bytes big = frame_bytes(3, 2500);
    ASSERT_EQ(mov_writer_write_frame(&doomed, big.data(), 2500), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(mov_writer_close(&doomed), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("mov_writer: failed to finish ", 0), 0u);
  }
  EXPECT_EQ(base::path_kind(dir_ + "/doomed.mov"), base::PathKind::missing);
  EXPECT_EQ(base::path_kind(dir_ + "/doomed.mov.tmp-" + std::to_string(::getpid())), base::PathKind::missing);

  // Once space is back the next frame follows the partial bytes, and the movie closes.
  ASSERT_EQ(mov_writer_write_frame(&writer, frame2.data(), 1000), 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(mov_writer_close(&writer), 0);
  // The 500 partial bytes stay inside 'mdat' but are not counted as a frame: 16 + 2000 + 500 +
  // 1000 = 3516.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mov_writer: wrote 3 frames, mdat=3516 bytes\n");
  MovReaderState state;
  testing::internal::CaptureStderr();
  ASSERT_EQ(mov_reader_open(&state, path.c_str()), 0);
  testing::internal::GetCapturedStderr();
  // The third offset is 2540 and not 2040: the tables skip the partial bytes and point to the
  // complete second attempt.
  EXPECT_EQ(state.frame_offsets, (std::vector<uint64_t>{40, 1040, 2540}));
  mov_reader_close(&state);
  const Bytes movie = read_all(path);
  EXPECT_EQ(Bytes(movie.begin() + 2540, movie.begin() + 3540), frame2);
}

}  // namespace
