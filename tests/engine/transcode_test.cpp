// The front ends' small file services without a peer: the ProRes 4444 transcode's temporary
// name, and which names a watch folder takes.
#include "engine/transcode.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"

namespace {

TEST(TranscodeTemporaryPath, EveryMovBecomesTheTemporarySuffix) {
  const struct {
    const char* output;
    const char* temporary;
  } cases[] = {
      {"/out/clip.mov", "/out/clip_4444.mov"},
      {"/out/clip.MOV", "/out/clip_4444.mov"},  // matched in any case, written in lower case
      {"/out/folder", "/out/folder_4444.mov"},  // no ".mov": appended
      {"/x.mov.d/a.Mov", "/x_4444.mov.d/a_4444.mov"},
      {"", "_4444.mov"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_internal::prores4444_temporary_path(c.output), c.temporary) << c.output;
}

TEST(WatchFolderClipName, SuffixesComparedInLowerCase) {
  const struct {
    const char* name;
    int taken;
  } cases[] = {
      {"CLIP.MOV", 1}, {"a.braw", 1}, {"f_0001.dng", 1}, {"x.ari", 1}, {"x.R3D", 1},      {"x.crm", 1},
      {"x.mxf", 1},    {"x.NRAW", 1}, {"clip.txt", 0},   {"mov", 0},   {"a.mov.part", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(watch_folder_clip_name(c.name), c.taken) << c.name;
  EXPECT_EQ(watch_folder_clip_name(nullptr), 0);
}

TEST(Transcode, RefusesWithoutPaths) {
  EXPECT_EQ(transcode_prores4444("", "/tmp/x.mov", 1000), -1);
  EXPECT_EQ(transcode_prores4444(nullptr, nullptr, 1000), -1);
}

}  // namespace
