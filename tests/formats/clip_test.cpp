/*
 * Checks how a path is classified as a clip format, how the open, probe and read calls answer for
 * formats that cannot be opened, and which output paths count as overwriting the input. The inputs
 * are filler bytes written to a temporary directory, with a four-character marker placed at a
 * chosen offset where content should decide the format. No test here decodes a picture, so the
 * results rest on names, markers and folder contents.
 */
#include "formats/clip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "tests/support/peers.h"

namespace {

// The size field is written big-endian and is independent of the payload length, so a caller can
// declare a size the atom does not have. An honest atom passes payload + 8: 16 for 8 payload
// bytes.
void put_atom(std::vector<uint8_t>& out, const char* type, uint32_t size_field, size_t payload) {
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(size_field >> (8 * i)));
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), payload, 0);
}

class ClipDetect : public ::testing::Test {
 protected:
  // Returns the path even when writing fails, because the check only records a failure. A name may
  // contain a subfolder, as in "seq/A_001.dng".
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(testsupport::write_bytes(path, bytes));
    return path;
  }
  // GoogleTest builds a new fixture object for each test, so every test calls for its own
  // directory.
  std::string dir_ = testsupport::make_temp_dir("clip");
};

TEST_F(ClipDetect, RecognisesExtensionsCaseInsensitively) {
  const struct {
    const char* name;
    int format;
  } cases[] = {
      {"a.MOV", prores_raw_mov},   {"b.dng", dng_sequence}, {"c.Braw", braw}, {"d.crm", canon_crm},
      {"e.ari", arriraw},          {"f.zraw", zraw},        {"g.mxf", mxf},   {"h.R3D", unsupported_raw},
      {"i.nraw", unsupported_raw}, {"j.mp4", -1},           {"k", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_clip_format(write(c.name, {1, 2, 3}).c_str()), c.format) << c.name;
  }
  // A recognised extension is not enough: the file must exist.
  EXPECT_EQ(detect_clip_format((dir_ + "/missing.mov").c_str()), -1);
  EXPECT_EQ(detect_clip_format(nullptr), -1);
}

TEST_F(ClipDetect, SniffsCineformAtEitherEndOfAMovie) {
  // With 200000 bytes the first 64 KiB end at 65536 and the last begin at 134464. The marker at
  // 199900 is therefore in the tail, while 100000 falls in the gap and leaves the format to the
  // extension.
  std::vector<uint8_t> tail_only(200000, 0);
  std::copy_n("CFHD", 4, tail_only.end() - 100);
  EXPECT_EQ(detect_clip_format(write("tail.mov", tail_only).c_str()), cineform_mov);
  std::vector<uint8_t> middle(200000, 0);
  std::copy_n("CFHD", 4, middle.begin() + 100000);  // neither in the first nor the last 64 KiB
  EXPECT_EQ(detect_clip_format(write("middle.mov", middle).c_str()), prores_raw_mov);
}

TEST_F(ClipDetect, SniffsZrawInTheMoovAfterA32BitMdatOnly) {
  const auto movie = [](bool large_mdat) {
    std::vector<uint8_t> m;
    put_atom(m, "ftyp", 16, 8);
    if (large_mdat) {
      put_atom(m, "mdat", 1, 8 + 70000);  // 64-bit size field ends the walk
    } else {
      put_atom(m, "mdat", 8 + 70000, 70000);
    }
    const size_t moov = m.size();
    put_atom(m, "moov", 8 + 64, 64);
    // The marker lands at 16 + 70008 + 40 = 70064 in the small movie and 8 bytes later in the
    // large one. Both are past the first 64 KiB, so finding it depends on stepping over mdat by
    // its size.
    std::copy_n("zraw", 4, m.begin() + long(moov) + 40);
    return m;
  };
  EXPECT_EQ(detect_clip_format(write("small.mov", movie(false)).c_str()), zraw);
  EXPECT_EQ(detect_clip_format(write("large.mov", movie(true)).c_str()), prores_raw_mov);
  // No atoms here, only zeros: a marker near the start is found without a walk.
  std::vector<uint8_t> early(1000, 0);
  std::copy_n("zraw", 4, early.begin() + 500);
  EXPECT_EQ(detect_clip_format(write("early.mov", early).c_str()), zraw);
}

TEST_F(ClipDetect, DirectoriesTakeTheFirstRecognisedVisibleName) {
  const std::string ari = testsupport::make_temp_dir("ari");
  ASSERT_TRUE(testsupport::write_bytes(ari + "/._frame.dng", {0}));  // hidden: skipped
  ASSERT_TRUE(testsupport::write_bytes(ari + "/frame_0001.ARI", {0}));
  EXPECT_EQ(detect_clip_format(ari.c_str()), arriraw);
  EXPECT_EQ(detect_sequence_format(ari.c_str()), arriraw);

  const std::string text = testsupport::make_temp_dir("text");
  ASSERT_TRUE(testsupport::write_bytes(text + "/notes.txt", {0}));
  // A folder with no recognised name still counts as a DNG sequence, so the lack of frames shows
  // up only on opening.
  EXPECT_EQ(detect_clip_format(text.c_str()), dng_sequence);
  ClipReader reader{};
  EXPECT_EQ(clip_open(&reader, text.c_str()), -1);  // no DNG files
  EXPECT_EQ(reader.state, nullptr);
  EXPECT_EQ(detect_sequence_format((dir_ + "/missing").c_str()), -1);
}

TEST_F(ClipDetect, UnbuiltAndUnsupportedFormatsFailEveryOperation) {
  for (const char* name : {"x.nraw", "x.braw", "x.mxf", "x.crm"}) {
    const std::string path = write(name, {0, 0, 0, 0});
    ClipReader reader{};
    EXPECT_EQ(clip_open(&reader, path.c_str()), -1) << name;
    // The 5 is a sentinel: a failed dimension probe must leave it alone. The white balance probe
    // below differs, replacing the zeros with neutral gains of 1 even though it fails.
    int w = 5, h = 5;
    EXPECT_EQ(clip_probe_dimensions(path.c_str(), &w, &h), -1) << name;
    EXPECT_EQ(w, 5);
    EXPECT_EQ(clip_probe_frame_count(path.c_str()), -1) << name;
    float r = 0, b = 0;
    EXPECT_EQ(clip_probe_wb(path.c_str(), &r, &b), -1) << name;
    EXPECT_EQ(r, 1.0f);
    EXPECT_EQ(b, 1.0f);
    EXPECT_EQ(clip_read_frame(&reader, nullptr), -1);
    EXPECT_EQ(clip_dng_info(&reader, nullptr, nullptr, nullptr), -1);
    clip_close(&reader);
    clip_close(&reader);  // twice is harmless
  }
}

// The guard asks only about paths: a folder of DNG names serves as the clip.
TEST_F(ClipDetect, WouldOverwriteTheInputItsFolderOrOneOfItsFramesOnly) {
  const std::string clip = dir_ + "/seq";
  ASSERT_TRUE(base::make_directory(clip));
  write("seq/A_001.dng", {1});
  write("seq/A_002.dng", {1});
  const std::string movie = write("m.mov", {1});
  // Paths are compared by what they refer to, not by spelling, so "/./" and a trailing slash
  // change nothing. The output need not exist either: new.DNG counts because of its name and
  // folder, and the missing movie still matches itself.
  const struct {
    std::string input, output;
    bool overwrites;
  } cases[] = {
      {clip, clip, true},
      {clip, clip + "/", true},
      {clip, dir_ + "/./seq", true},
      {clip, clip + "/A_002.dng", true},
      {clip, clip + "/new.DNG", true},    // would join the sequence
      {clip + "/A_001.dng", clip, true},  // the folder of the file's sequence
      {clip + "/A_001.dng", clip + "/A_002.dng", true},
      {clip, clip + "/denoised", false},     // a folder inside it: the frames go there
      {clip, clip + "/preview.mov", false},  // not a frame of the clip
      {clip, clip + "/._A_003.dng", false},  // no DNG name: never read as a frame
      {clip, dir_ + "/out", false},
      {movie, movie, true},
      {movie, dir_ + "/m.mov/", true},
      {movie, dir_ + "/x.dng", false},  // beside a movie: its folder is not the clip
      {dir_ + "/missing.mov", dir_ + "/missing.mov", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clip_would_overwrite(c.input.c_str(), c.output.c_str()), c.overwrites) << c.input << " -> " << c.output;
  }
  // A null on either side means there is nothing to overwrite, so the answer is false.
  EXPECT_FALSE(clip_would_overwrite(nullptr, clip.c_str()));
  EXPECT_FALSE(clip_would_overwrite(clip.c_str(), nullptr));
}

}  // namespace
