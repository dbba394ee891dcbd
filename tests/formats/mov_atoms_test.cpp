/*
 * Checks the reading of QuickTime movies from single atoms up to whole frames. Movies are built in
 * memory from a MovFixture, damaged where needed by overwriting bytes at offsets found by atom
 * type, and then either parsed in place or written to a temporary folder for the calls that take a
 * path. The reader tests follow one MovReaderState through open, reads and close, both on the
 * native path and on the fallback to FFmpeg. That fallback and the ffprobe calls run small shell
 * scripts placed first on PATH, so their answers are fixed by the test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "formats/quicktime/quicktime.h"
#include "tests/support/mov_fixture.h"
#include "tests/support/peers.h"

namespace {

using testsupport::atom;
using testsupport::Bytes;
using testsupport::cat;
using testsupport::MovFixture;

// Offset of the first occurrence of a four-character type in a built movie (the frame bytes
// never spell an atom type).
size_t type_offset(const Bytes& movie, const char* type) {
  // The search finds the type, which sits behind the 4-byte size, so the result steps back 4 to
  // the start of the atom. Callers count from there: + 0 is the size, + 4 the type, + 8 the body.
  const auto it = std::search(movie.begin(), movie.end(), type, type + 4);
  // This records a failure but does not stop, so ask only for types the movie contains.
  EXPECT_NE(it, movie.end()) << type;
  return size_t(it - movie.begin()) - 4;
}

// High byte first, the order of QuickTime files: 40 becomes 00 00 00 28 in hex. It overwrites in
// place without checking bounds, so offset + 4 must lie within the bytes.
void set_u32(Bytes& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

// Parses the first track's tables of a movie held in memory, as the reader does.
int parse_tables(const Bytes& movie, MovSampleTable* table) {
  const auto moov = std::span<const uint8_t>(movie);
  MovAtom atom_at;
  // atom_at serves as both result and next parent: first moov, then each level below it.
  if (find_atom(moov, 0, moov.size(), mov_fourcc("moov"), &atom_at) < 0) return -1;
  // The codes must stay in nesting order, because each search looks only among the children of the
  // atom found before. After the loop atom_at is the stbl that the parser expects.
  for (const uint32_t code : {mov_fourcc("trak"), mov_fourcc("mdia"), mov_fourcc("minf"), mov_fourcc("stbl")}) {
    if (!find_child(moov, atom_at, code, &atom_at)) return -1;
  }
  return mov_parse_sample_table(moov, atom_at, table);
}

class MovTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_ + "/" + name;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a string.
    EXPECT_TRUE(testsupport::write_bytes(path, bytes));
    return path;
  }
  // Points PATH at a folder holding only the given scripts, so no real FFmpeg is found.
  void use_tools(const std::vector<std::pair<std::string, std::string>>& scripts) {
    const std::string bin = testsupport::make_temp_dir("bin");
    for (const auto& [name, body] : scripts) {
      const std::string path = bin + "/" + name;
      // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
      // script before anything can run it.
      std::ofstream(path) << "#!/bin/sh\n" << body;
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    // The new folder comes first so its scripts win over programs of the same name in /bin and
    // /usr/bin. The former PATH is dropped, not extended.
    ASSERT_EQ(::setenv("PATH", (bin + ":/bin:/usr/bin").c_str(), 1), 0);
    // /bin and /usr/bin stay for sh and printf; FFmpeg's tools live there too, so shadow them.
    for (const char* tool : {"ffprobe", "ffmpeg"}) {
      bool given = false;
      // A tool the test supplied keeps its script; only the ones left out get a stub.
      for (const auto& s : scripts) given = given || s.first == tool;
      if (!given) {
        const std::string path = bin + "/" + tool;
        // 127 is the status a shell gives for a command it cannot find, so the stub looks like a
        // missing program.
        std::ofstream(path) << "#!/bin/sh\nexit 127\n";
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
      }
    }
  }
  std::string dir_ = testsupport::make_temp_dir("mov");
};

TEST(MovAtomWalk, FindsAtomsAcrossPlainLargeAndToEndSizes) {
  // The last argument asks for the long header: a size field of 1 and the real size in 64 bits
  // behind the type, 16 bytes in all.
  const Bytes large = atom("mdat", Bytes(5, 1), true);
  // Size 0 means the atom runs to the end of the file. It is written out by hand and must come
  // last.
  const Bytes to_end = cat({Bytes{0, 0, 0, 0, 'f', 'r', 'e', 'e'}, Bytes(20, 0)});
  // The offsets expected below follow from the sizes: ftyp is 8 + 12 = 20 bytes, mdat 16 + 5 = 21,
  // moov 8 + 3 = 11. The atoms therefore start at 0, 20, 41 and 52, and free fills the rest up to
  // 80.
  const Bytes file = cat({atom("ftyp", Bytes(12, 0)), large, atom("moov", Bytes(3, 2)), to_end});
  const auto bytes = std::span<const uint8_t>(file);
  MovAtom found;
  EXPECT_EQ(find_atom(bytes, 0, file.size(), mov_fourcc("ftyp"), &found), 0);
  EXPECT_EQ(find_atom(bytes, 0, file.size(), mov_fourcc("mdat"), &found), 20);
  EXPECT_EQ(found.header_size, 16u);
  EXPECT_EQ(found.size, 21u);
  EXPECT_EQ(find_atom(bytes, 0, file.size(), mov_fourcc("moov"), &found), 41);
  // The body begins after the header: 41 + 8.
  EXPECT_EQ(found.body(), 49u);
  EXPECT_EQ(find_atom(bytes, 0, file.size(), mov_fourcc("free"), &found), 52);
  EXPECT_EQ(found.end(), file.size());
  EXPECT_EQ(find_atom(bytes, 0, file.size(), mov_fourcc("none")), -1);
  // The window limits the search: moov lies outside [0, 41).
  EXPECT_EQ(find_atom(bytes, 0, 41, mov_fourcc("moov")), -1);

  // The file walk gives the same answers.
  const std::string path = testsupport::make_temp_dir("walk") + "/a.mov";
  ASSERT_TRUE(testsupport::write_bytes(path, file));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // "none" is included so that both versions must also agree on what is absent.
  for (const uint32_t code :
       {mov_fourcc("ftyp"), mov_fourcc("mdat"), mov_fourcc("moov"), mov_fourcc("free"), mov_fourcc("none")}) {
    EXPECT_EQ(find_atom(f, 0, file.size(), code), find_atom(bytes, 0, file.size(), code)) << code;
  }
  // A file shorter than the window claims stops at the short header.
  EXPECT_EQ(find_atom(f, 0, file.size() + 100, mov_fourcc("zzzz")), -1);
  std::fclose(f);
  // The cast is needed to pick the FILE overload; a bare nullptr does not say which one is meant.
  EXPECT_EQ(find_atom(static_cast<std::FILE*>(nullptr), 0, 100, mov_fourcc("moov")), -1);
}

TEST(MovAtomWalk, MalformedSizesStopTheWalk) {
  struct Case {
    const char* name;
    Bytes first;  // placed before a 'moov' that must then not be found
  };
  Bytes wraps;  // a 64-bit size that would carry the offset round to the start
  // A size field of 1 announces that the true size follows the type in 64 bits.
  testsupport::put_u32(wraps, 1);
  wraps.insert(wraps.end(), {'s', 'k', 'i', 'p'});
  testsupport::put_u64(wraps, ~uint64_t(0) - 7);
  // Same 16 bytes as above with only the 64-bit size replaced, so the two cases differ in that
  // number alone.
  Bytes small_large = wraps;
  std::fill(small_large.end() - 8, small_large.end(), 0);
  small_large.back() = 12;  // below its own 16-byte header
  Bytes past_end;
  // The whole file is 8 + 16 = 24 bytes, far short of the 1000 claimed here.
  testsupport::put_u32(past_end, 1000);
  past_end.insert(past_end.end(), {'f', 'r', 'e', 'e'});
  const Case cases[] = {
      {"size below 8", Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}},
      {"size past the end", past_end},
      {"64-bit size wrapping the offset", wraps},
      {"64-bit size below its header", small_large},
  };
  for (const auto& c : cases) {
    // An intact moov follows directly, so -1 shows that the walk stopped at the bad size and did
    // not skip ahead or search for the type.
    const Bytes file = cat({c.first, atom("moov", Bytes(8, 0))});
    EXPECT_EQ(find_atom(std::span<const uint8_t>(file), 0, file.size(), mov_fourcc("moov")), -1) << c.name;
  }
  // Truncated headers: fewer than 8 bytes left, or the 64-bit size cut off.
  const Bytes cut = {0, 0, 0, 1, 'm', 'o', 'o', 'v', 0, 0};
  EXPECT_EQ(find_atom(std::span<const uint8_t>(cut), 0, cut.size(), mov_fourcc("moov")), -1);
  EXPECT_EQ(find_atom(std::span<const uint8_t>(cut), 0, 7, mov_fourcc("moov")), -1);
  // A window past the buffer reads nothing.
  EXPECT_EQ(find_atom(std::span<const uint8_t>(cut), 50, 100, mov_fourcc("moov")), -1);
}

TEST(MovSampleTables, ReadGeometrySizesAndOffsetsOfEveryLayout) {
  struct Case {
    const char* name;
    MovFixture fixture;
  };
  // Each fixture departs from the default in the one layout it is named for; the large mdat also
  // uses 64-bit chunk offsets.
  MovFixture co64, common, large, large_moov, single;
  co64.co64 = true;
  common.common_size = true;
  // The frames must be equal in size here, because a common size is stored once for the whole
  // track.
  common.frame_sizes = {77, 77, 77, 77};
  large.large_mdat = true;
  large.co64 = true;
  large_moov.large_moov = true;
  single.frame_sizes = {4096};
  single.width = 4096;
  single.height = 2160;
  const Case cases[] = {{"stco", MovFixture{}},      {"co64", co64},
                        {"common size", common},     {"64-bit mdat", large},
                        {"64-bit moov", large_moov}, {"one frame", single}};
  for (const auto& c : cases) {
    const Bytes movie = testsupport::make_mov(c.fixture);
    MovSampleTable table;
    ASSERT_EQ(parse_tables(movie, &table), 0) << c.name;
    EXPECT_EQ(table.width, c.fixture.width) << c.name;
    EXPECT_EQ(table.height, c.fixture.height) << c.name;
    EXPECT_EQ(table.frame_sizes, c.fixture.frame_sizes) << c.name;
    EXPECT_EQ(table.frame_offsets, testsupport::mov_frame_offsets(c.fixture)) << c.name;
    // Checks the offsets against the movie itself and not just against the helper's list: the
    // first and last byte of each frame must hold that frame's fill value. An offset or a size
    // that is off by one would land on a neighbouring byte.
    for (size_t i = 0; i < table.frame_sizes.size(); ++i) {
      EXPECT_EQ(movie[table.frame_offsets[i]], testsupport::frame_byte(i)) << c.name << " frame " << i;
      EXPECT_EQ(movie[table.frame_offsets[i] + table.frame_sizes[i] - 1], testsupport::frame_byte(i));
    }
  }
}

TEST(MovSampleTables, RejectsTablesTheReaderCannotUse) {
  struct Case {
    const char* name;
    MovFixture fixture;
    // A plain function pointer, so the lambdas below cannot capture. It is null where the fixture
    // alone is already unusable.
    void (*damage)(Bytes&);
  };
  MovFixture timecode, chunked, wide;
  timecode.timecode_first = true;
  chunked.frame_sizes = {10, 10, 10, 10};
  // Four frames in two chunks leave two offsets for four frames, while the table needs one offset
  // per frame.
  chunked.frames_per_chunk = 2;
  wide.co64 = true;
  // Overwriting a type with "xxxx" keeps the atom's size, so the walk still passes over it and
  // simply does not find what it needs. In stsz the common size is at + 12, the count at + 16 and
  // the first entry at + 20; in stco and co64 the count is at + 12.
  const Case cases[] = {
      {"timecode track first", timecode, nullptr},
      {"two frames per chunk", chunked, nullptr},
      {"no sample description", {}, [](Bytes& m) { std::memcpy(&m[type_offset(m, "stsd") + 4], "xxxx", 4); }},
      {"no sample sizes", {}, [](Bytes& m) { std::memcpy(&m[type_offset(m, "stsz") + 4], "xxxx", 4); }},
      {"no chunk offsets", {}, [](Bytes& m) { std::memcpy(&m[type_offset(m, "stco") + 4], "xxxx", 4); }},
      {"zero frames", {}, [](Bytes& m) { set_u32(m, type_offset(m, "stsz") + 16, 0); }},
      {"a million and one frames", {}, [](Bytes& m) { set_u32(m, type_offset(m, "stsz") + 16, 1000001); }},
      // Counts the atoms cannot hold: the tables would run into the next atom or past the file.
      {"size count past its atom", {}, [](Bytes& m) { set_u32(m, type_offset(m, "stsz") + 16, 1000000); }},
      {"offset count past its atom", wide,
       [](Bytes& m) {
         // stsz with a common size agrees on the count; co64 claims what it cannot hold.
         set_u32(m, type_offset(m, "stsz") + 12, 50);
         // With a common size stsz needs no entry per frame, so its count of 900000 can stand.
         // co64 gets the same count, which avoids a mismatch, but would need 900000 * 8 = 7200000
         // bytes that its atom does not have. The number also stays below the million and one
         // refused above.
         set_u32(m, type_offset(m, "stsz") + 16, 900000);
         set_u32(m, type_offset(m, "co64") + 12, 900000);
       }},
      {"offset count mismatch", {}, [](Bytes& m) { set_u32(m, type_offset(m, "stco") + 12, 2); }},
      {"stsd cut short", {}, [](Bytes& m) { set_u32(m, type_offset(m, "stsd"), 40); }},
  };
  for (const auto& c : cases) {
    Bytes movie = testsupport::make_mov(c.fixture);
    if (c.damage) c.damage(movie);
    MovSampleTable table;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_tables(movie, &table), -1) << c.name;
    // The text is dropped, but the capture has to be ended before the next round can begin
    // another.
    testing::internal::GetCapturedStderr();
    // A refused movie must not leave half-filled tables that a caller could take for usable ones.
    EXPECT_TRUE(table.frame_sizes.empty() && table.frame_offsets.empty()) << c.name;
  }
}

// The native path from open to close: the tables are indexed at open, a frame is read into the
// state's buffer and then handed to the decoder, which refuses the fixture's filler bytes.
TEST_F(MovTest, NativeOpenIndexesFramesAndRejectsFramesTheDecoderCannotRead) {
  MovFixture fixture;
  fixture.co64 = true;
  fixture.large_moov = true;
  const std::string path = write("clip with blank.mov", testsupport::make_mov(fixture));
  MovReaderState state;
  testing::internal::CaptureStderr();
  ASSERT_EQ(mov_reader_open(&state, path.c_str()), 0);
  const std::string opened = testing::internal::GetCapturedStderr();
  EXPECT_NE(opened.find("mov_reader: native open " + path + " — 64x32, 3 frames (max frame 120 bytes)\n"),
            std::string::npos)
      << opened;
  // The buffer is sized for the largest frame, so one allocation serves the whole clip.
  EXPECT_EQ(state.frame_buffer_capacity, 120u);
  EXPECT_EQ(state.frame_offsets, testsupport::mov_frame_offsets(fixture));
  // No stream on the pipe shows that the native path was taken and FFmpeg was not started.
  EXPECT_EQ(state.pipe.stream(), nullptr);

  std::vector<uint16_t> frame(64 * 32);
  testing::internal::CaptureStderr();
  EXPECT_EQ(mov_reader_read_frame(&state, frame.data()), -1);  // the fixture's frames are not ProRes RAW
  // rfind with position 0 can match only at the very start, so this tests that the message begins
  // with the decoder's prefix.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("prores_raw_dec: ", 0), 0u);
  // A frame that failed to decode does not move the position on.
  EXPECT_EQ(state.next_frame, 0);
  EXPECT_EQ(state.frame_buffer[0], testsupport::frame_byte(0));  // the compressed frame was read

  // Past the last frame: -1 without a message.
  state.next_frame = state.frame_count;
  testing::internal::CaptureStderr();
  EXPECT_EQ(mov_reader_read_frame(&state, frame.data()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  mov_reader_close(&state);
  // Close resets the fields as well as releasing the file, which is what allows the second call
  // below.
  EXPECT_EQ(state.file, nullptr);
  EXPECT_EQ(state.frame_buffer_capacity, 0u);
  mov_reader_close(&state);  // twice is harmless
}

TEST_F(MovTest, RejectedMoviesFallBackToFfmpegAndFailCleanlyWithoutIt) {
  // With no scripts given both tools become stubs that exit with 127, so the fallback fails at its
  // first probe even on a machine that has FFmpeg.
  use_tools({});
  MovFixture beyond_file;  // a frame running past the end of the file
  Bytes movie = testsupport::make_mov(beyond_file);
  // + 20 is the size entry of the first frame. The tables still agree with each other; only
  // comparing the frame's end with the file's length can show the damage.
  set_u32(movie, type_offset(movie, "stsz") + 20, 0x7fffffff);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* native_message;
  };
  const Case cases[] = {
      {"empty file", {}, "mov_reader: moov atom not found\n"},
      {"no track", atom("moov", atom("mvhd", Bytes(100, 0))), "mov_reader: trak not found\n"},
      {"no media", atom("moov", atom("trak", Bytes(8, 0))), "mov_reader: mdia not found\n"},
      {"frame past the end of the file", movie, ""},
  };
  for (const auto& c : cases) {
    const std::string path = write("x.mov", c.bytes);
    MovReaderState state;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mov_reader_open(&state, path.c_str()), -1) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.native_message), std::string::npos) << c.name << ": " << err;
    // One search for both messages, so they must appear in this order with nothing between them.
    EXPECT_NE(err.find("mov_reader: native open failed, falling back to FFmpeg\n"
                       "mov_reader: failed to probe dimensions from " +
                       path + "\n"),
              std::string::npos)
        << c.name << ": " << err;
    // A failed open leaves nothing behind: no file, no pipe and no tables from the native attempt.
    EXPECT_EQ(state.file, nullptr);
    EXPECT_EQ(state.pipe.stream(), nullptr);
    EXPECT_TRUE(state.frame_sizes.empty());
  }
  MovReaderState state;
  testing::internal::CaptureStderr();
  // A path that does not exist must be reported as such before the fallback is tried or fails.
  EXPECT_EQ(mov_reader_open(&state, (dir_ + "/missing.mov").c_str()), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mov_reader: fopen failed: " + dir_ + "/missing.mov\n"),
            std::string::npos);
}

TEST_F(MovTest, FfmpegModeDeliversWholeFramesAndReportsAPartialOne) {
  // Tools that answer like FFmpeg for a 4x2 clip: two whole frames, then 6 bytes of a third.
  use_tools({{"ffprobe", "case \"$*\" in *count_packets*) echo 3;; *) echo 4x2;; esac\n"},
             {"ffmpeg", "printf 'ABCDEFGHIJKLMNOPabcdefghijklmnop012345'\n"}});
  // An empty file has no moov, so the native open gives up and the pipe takes over.
  const std::string path = write("rejected.mov", {});
  MovReaderState state;
  testing::internal::CaptureStderr();
  ASSERT_EQ(mov_reader_open(&state, path.c_str()), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mov_reader: " + path + " — 4x2, 3 frames (FFmpeg pipe)\n"),
            std::string::npos);
  EXPECT_EQ(state.file, nullptr);
  std::vector<uint16_t> frame(8);
  ASSERT_EQ(mov_reader_read_frame(&state, frame.data()), 0);
  // The bytes must arrive in the caller's buffer exactly as the tool printed them.
  EXPECT_EQ(std::memcmp(frame.data(), "ABCDEFGHIJKLMNOP", 16), 0);
  ASSERT_EQ(mov_reader_read_frame(&state, frame.data()), 0);
  EXPECT_EQ(std::memcmp(frame.data(), "abcdefghijklmnop", 16), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(mov_reader_read_frame(&state, frame.data()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mov_reader: short read at frame 2 (got 6 of 16 bytes)\n");
  // A partial frame does not count as read, so the position stays on frame 2.
  EXPECT_EQ(state.next_frame, 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(mov_reader_read_frame(&state, frame.data()), -1);  // the stream has ended: silent
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  mov_reader_close(&state);
}

// A relative clip name beginning with '-' reaches ffprobe and ffmpeg as a path, not an option.
TEST_F(MovTest, RelativePathsReachTheToolsAsPaths) {
  const std::string log = dir_ + "/args";
  // Writes one argument a line and appends, so the calls of both tools collect in one log.
  const std::string logger = "printf '%s\\n' \"$@\" >> '" + log + "'\n";
  use_tools({{"ffprobe", logger + "case \"$*\" in *count_packets*) echo 1;; *) echo 4x2;; esac\n"},
             {"ffmpeg", logger + "printf 'ABCDEFGHIJKLMNOP'\n"}});
  write("-clip.mov", {});
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  // The working folder is shared by the whole process. From here until it is changed back no
  // ASSERT may be used, since it would leave the test at once and later tests would run in the
  // wrong folder; results are kept in variables and checked afterwards.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  MovReaderState state;
  testing::internal::CaptureStderr();
  const int opened = mov_reader_open(&state, "-clip.mov");
  const std::string printed = testing::internal::GetCapturedStderr();
  std::vector<uint16_t> frame(8);
  // Reads only after a successful open; otherwise -1 stands for the read that was not made.
  const int read = opened == 0 ? mov_reader_read_frame(&state, frame.data()) : -1;
  mov_reader_close(&state);
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_EQ(opened, 0) << printed;
  EXPECT_EQ(read, 0);
  std::ifstream in(log);
  const std::string logged(std::istreambuf_iterator<char>(in), {});
  // Two probes and the decoder, each naming the clip once and only as "./-clip.mov".
  size_t paths = 0;
  // The newline in the pattern makes the path end its line, so a longer name that merely begins
  // the same way is not counted.
  for (size_t at = logged.find("./-clip.mov\n"); at != std::string::npos; at = logged.find("./-clip.mov\n", at + 1)) {
    ++paths;
  }
  EXPECT_EQ(paths, 3u) << logged;
  // The leading newline limits this to a line that is the bare name, which the counted "./" lines
  // do not match.
  EXPECT_EQ(logged.find("\n-clip.mov\n"), std::string::npos) << logged;
}

TEST_F(MovTest, ProbesPassThePathAsOneArgumentAndParseTheFirstLine) {
  const std::string log = dir_ + "/args";
  // A single > here, so the log holds only the latest call and can be compared whole. The count
  // comes back as "42,extra" to show that reading stops at the number.
  use_tools({{"ffprobe", "printf '%s\\n' \"$@\" > '" + log +
                             "'\ncase \"$*\" in *count_packets*) echo '42,extra';; *) echo 1920x1080;; esac\n"}});
  // The quotes, the blank and $(x) would be split or changed if the path went through a shell
  // unquoted.
  const std::string path = write("it's a \"clip\" $(x).mov", {});
  // Opens the log anew on each use, because every probe rewrites it.
  const auto logged = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  int w = 0, h = 0;
  ASSERT_EQ(clip_probe_dimensions(path.c_str(), &w, &h), 0);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  // One argument a line, so the path standing alone on the last line proves that it was passed in
  // one piece.
  EXPECT_EQ(logged(),
            "-v\nerror\n-select_streams\nv:0\n-show_entries\nstream=width,height\n-of\ncsv=p=0:s=x\n" + path + "\n");
  EXPECT_EQ(clip_probe_frame_count(path.c_str()), 42);
  EXPECT_EQ(logged(),
            "-v\nerror\n-select_streams\nv:0\n-count_packets\n-show_entries\nstream=nb_read_packets\n-of\n"
            "csv=p=0\n" +
                path + "\n");

  // Answers without the expected form count as none.
  use_tools({{"ffprobe", "echo 'N/A'\n"}});
  EXPECT_EQ(mov_probe_dimensions(path.c_str(), &w, &h), -1);
  EXPECT_EQ(mov_probe_frame_count(path.c_str()), -1);
  // Here the tool fails without printing anything, unlike the one before, which succeeds with an
  // unusable answer.
  use_tools({{"ffprobe", "exit 1\n"}});
  EXPECT_EQ(mov_probe_frame_count(path.c_str()), -1);
}

// One row of the white balance table: the metadata to build, the result expected and the two gains
// expected with it. large_moov comes last with a default so most rows can leave it out.
struct WbCase {
  const char* name;
  testsupport::WbMeta meta;
  int result;
  float r_over_g, b_over_g;
  bool large_moov = false;
};

TEST_F(MovTest, WhiteBalanceIsInterpolatedAt5000K) {
  using testsupport::WbMeta;
  // 5000 lies (5000 - 3200) / (5600 - 3200) = 0.75 of the way between the entries, so R/G is 1.8 +
  // 0.75 * 0.4 = 2.1 and B/G is 1.2 + 0.75 * 0.4 = 1.5.
  const std::vector<testsupport::WbEntry> pair = {{3200, 1.8f, 1.2f}, {5600, 2.2f, 1.6f}};
  // Builds the metadata from a table and then lets a row change one setting, so each layout is
  // tried with otherwise equal input.
  const auto with = [&](std::vector<testsupport::WbEntry> table, void (*adjust)(WbMeta&) = nullptr) {
    WbMeta m;
    m.table = std::move(table);
    if (adjust) adjust(m);
    return m;
  };
  // Outside the table the nearest entry is used unchanged: 2.2 and 1.6 when the first is already
  // above 5000, 2.0 and 1.4 when the last is below. "later pair" must pass over 2000 and take the
  // middle of 4000 and 6000, giving 2.0 and 1.6. Rows that fail expect both gains to be 1.
  const WbCase cases[] = {
      {"bracketed", with(pair), 0, 2.1f, 1.5f},
      {"first above", with({{5600, 2.2f, 1.6f}, {7000, 2.5f, 1.9f}}), 0, 2.2f, 1.6f},
      {"last below", with({{3200, 1.8f, 1.2f}, {4300, 2.0f, 1.4f}}), 0, 2.0f, 1.4f},
      {"exactly 5000", with({{5000, 1.9f, 1.3f}}), 0, 1.9f, 1.3f},
      {"later pair", with({{2000, 1.0f, 1.0f}, {4000, 1.5f, 1.1f}, {6000, 2.5f, 2.1f}}), 0, 2.0f, 1.6f},
      {"in udta", with(pair, [](WbMeta& m) { m.in_udta = true; }), 0, 2.1f, 1.5f},
      {"64-bit moov", with(pair), 0, 2.1f, 1.5f, true},
      {"version/flags word", with(pair, [](WbMeta& m) { m.version_flags = true; }), 0, 2.1f, 1.5f},
      {"key first", with(pair, [](WbMeta& m) { m.key_position = 1; }), 0, 2.1f, 1.5f},
      {"key last", with(pair, [](WbMeta& m) { m.key_position = 3; }), 0, 2.1f, 1.5f},
      {"count above the entries", with(pair, [](WbMeta& m) { m.declared_count = 9; }), 0, 2.1f, 1.5f},
      {"no key", with(pair, [](WbMeta& m) { m.key_position = 4; }), -1, 1, 1},
      {"count above 32", with(pair, [](WbMeta& m) { m.declared_count = 33; }), -1, 1, 1},
      {"empty table", with({}), -1, 1, 1},
  };
  for (const auto& c : cases) {
    MovFixture fixture;
    fixture.moov_extra = testsupport::make_wb_meta(c.meta);
    fixture.large_moov = c.large_moov;
    const std::string path = write("wb.mov", testsupport::make_mov(fixture));
    // Start at 0, a value no row expects, so a probe that leaves the outputs untouched is caught.
    float r = 0, b = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(clip_probe_wb(path.c_str(), &r, &b), c.result) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NEAR(r, c.r_over_g, 1e-5) << c.name;
    EXPECT_NEAR(b, c.b_over_g, 1e-5) << c.name;
    // Compares two truth values: the message must be printed on success and must be absent on
    // failure.
    EXPECT_EQ(err.find("mov_reader: WB gains at 5000K — R/G=") != std::string::npos, c.result == 0) << c.name;
  }
}

TEST_F(MovTest, WhiteBalanceProbeSurvivesDamagedMetadata) {
  testsupport::WbMeta meta;
  meta.table = {{3200, 1.8f, 1.2f}, {5600, 2.2f, 1.6f}};
  MovFixture fixture;
  fixture.moov_extra = testsupport::make_wb_meta(meta);
  const Bytes good = testsupport::make_mov(fixture);
  struct Case {
    const char* name;
    void (*damage)(Bytes&);
  };
  // In keys the count is at + 12 and the size of the first key at + 16; in ilst the size of the
  // first item is at + 8.
  const Case cases[] = {
      {"key count absurd", [](Bytes& m) { set_u32(m, type_offset(m, "keys") + 12, 0xffffffff); }},
      {"key size past its atom", [](Bytes& m) { set_u32(m, type_offset(m, "keys") + 16, 0x7fffffff); }},
      {"key size below 8", [](Bytes& m) { set_u32(m, type_offset(m, "keys") + 16, 3); }},
      {"item size past its atom", [](Bytes& m) { set_u32(m, type_offset(m, "ilst") + 8, 0xfffffff0); }},
      {"no ilst", [](Bytes& m) { std::memcpy(&m[type_offset(m, "ilst") + 4], "xxxx", 4); }},
      {"meta too small", [](Bytes& m) { set_u32(m, type_offset(m, "meta"), 12); }},
      {"moov past the file", [](Bytes& m) { set_u32(m, type_offset(m, "moov"), 0x7ffffff0); }},
      {"moov above 16 MiB",
       [](Bytes& m) {
         // The size is set before the file grows, to the bytes left plus 16 MiB, and the file then
         // grows by the same amount. The atom ends exactly at the end of the file, so it can be
         // refused only for being too large.
         const size_t at = type_offset(m, "moov");
         set_u32(m, at, uint32_t(m.size() - at) + (16u << 20));
         m.resize(m.size() + (16u << 20));
       }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so damage does not add up.
    Bytes movie = good;
    c.damage(movie);
    float r = 0, b = 0;
    testing::internal::CaptureStderr();
    const int result = mov_probe_wb(write("damaged.mov", movie).c_str(), &r, &b);
    testing::internal::GetCapturedStderr();
    // A key count beyond the entries is harmless: the walk stops at the atom's end.
    EXPECT_EQ(result, std::string(c.name) == "key count absurd" ? 0 : -1) << c.name;
    if (result != 0) {
      // Exact comparison is right here, as 1 is set directly and not computed.
      EXPECT_TRUE(r == 1.0f && b == 1.0f) << c.name;
    }
  }
  float r = 0, b = 0;
  EXPECT_EQ(mov_probe_wb((dir_ + "/missing.mov").c_str(), &r, &b), -1);
  // A sound movie that carries no white balance metadata is also answered with -1.
  EXPECT_EQ(mov_probe_wb(write("plain.mov", testsupport::make_mov({})).c_str(), &r, &b), -1);
  // The atom claims bytes that the empty buffer does not have, so the parser must check it against
  // the buffer before reading.
  EXPECT_EQ(mov_parse_wb({}, MovAtom{0, 16, 8, mov_fourcc("moov")}, &r, &b), -1);
}

}  // namespace
