// A job killed outright (SIGKILL, as a crash or a power cut leaves it) never leaves a file under
// its output name that looks complete but is not: a movie is either missing or a finished movie,
// and every DNG of a sequence that exists under its final name is whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "codecs/clip.h"
#include "codecs/dng.h"
#include "engine/synthetic_clip.h"
#include "tests/support/peers.h"

extern char** environ;

namespace {

// Starts quenra-cli with its output discarded and kills it after delay_ms.
void run_and_kill(const std::vector<std::string>& arguments, int delay_ms) {
  std::vector<std::string> argv = {QUENRA_CLI_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
}

// Frames the clip at path delivers, or -1 when it does not open.
int readable_frames(const std::string& path) {
  ClipReader reader{};
  if (clip_open(&reader, path.c_str()) != 0) return -1;
  std::vector<uint16_t> frame(size_t(reader.width) * size_t(reader.height));
  int frames = 0;
  while (clip_read_frame(&reader, frame.data()) == 0) ++frames;
  const int expected = reader.frame_count;
  clip_close(&reader);
  return frames == expected ? frames : -1;
}

TEST(KilledJob, LeavesNoIncompleteOutputUnderItsName) {
  const std::string dir = testsupport::make_temp_dir("killed");
  SyntheticClipSettings settings;
  settings.width = 512;
  settings.height = 256;
  settings.frames = 24;
  ASSERT_EQ(write_synthetic_clip((dir + "/clip").c_str(), settings), 0);
  const std::string source = dir + "/clip/noisy";
  for (const int delay_ms : {150, 400, 900, 1600}) {
    SCOPED_TRACE(delay_ms);
    const std::string movie = dir + "/out_" + std::to_string(delay_ms) + ".mov";
    run_and_kill({"denoise", source, movie, "--window", "5", "--mode", "bl", "--no-auto-hot-pixels"}, delay_ms);
    if (base::path_kind(movie) != base::PathKind::missing) {
      EXPECT_EQ(readable_frames(movie), settings.frames);
    }

    const std::string sequence = dir + "/out_" + std::to_string(delay_ms);
    run_and_kill({"denoise", source, sequence, "--window", "5", "--mode", "bl", "--no-auto-hot-pixels"}, delay_ms);
    std::vector<std::string> names;
    if (!base::list_directory(sequence, names)) continue;
    for (const std::string& name : names) {
      if (!base::ends_with_nocase(name, ".dng")) continue;  // a temporary name, never a frame's
      const std::string path = sequence + "/" + name;
      DngImageInfo info;
      ASSERT_EQ(dng_parse(path.c_str(), &info), 0) << name;
      std::vector<uint16_t> frame(size_t(info.width) * size_t(info.height));
      EXPECT_EQ(dng_read_image(path.c_str(), frame.data(), info.width, info.height, info.bits_per_sample, info.cfa), 0)
          << name;
    }
  }
}

}  // namespace
