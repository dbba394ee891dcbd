// quenra-cli watch as a render box runs it: clips already in the folder are left alone, a new
// movie is denoised once it is whole, a file still growing is left until its size holds, a
// broken one gets its failure line and the watch goes on, and SIGINT ends it cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "synthetic/synthetic_clip.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"

extern char** environ;

namespace {

std::string text_of(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!base::read_file(path, bytes)) return {};
  return std::string(bytes.begin(), bytes.end());
}

// Waits up to a minute for the file to contain needle.
bool wait_for_text(const std::string& path, const std::string& needle) {
  for (int i = 0; i < 1200; ++i) {
    if (text_of(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(CliWatch, DenoisesArrivingClipsUntilInterrupted) {
  const std::string dir = testsupport::make_temp_dir("cli_watch");
  const std::string in = dir + "/in", out = dir + "/out", clip = dir + "/clip";
  ASSERT_TRUE(base::make_directory(in));
  SyntheticClipSettings s;
  s.width = 128;
  s.height = 64;
  s.frames = 4;
  s.movie = true;
  ASSERT_EQ(write_synthetic_clip(clip.c_str(), s), 0);
  std::vector<uint8_t> movie;
  ASSERT_TRUE(base::read_file(clip + "/noisy.mov", movie));
  ASSERT_TRUE(testsupport::write_bytes(in + "/old.mov", movie));

  const std::string stdout_path = dir + "/stdout.txt", stderr_path = dir + "/stderr.txt";
  std::vector<std::string> argv = {QUENRA_CLI_PATH, "watch", in, out, "--window", "3"};
  std::vector<char*> pointers;
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  ASSERT_TRUE(wait_for_text(stderr_path, "(1 clips already there are left alone)")) << text_of(stderr_path);
  // Written under a name the watch does not take, then renamed, as a copy tool finishes.
  ASSERT_TRUE(testsupport::write_bytes(in + "/take1.mov.part", movie));
  ASSERT_EQ(std::rename((in + "/take1.mov.part").c_str(), (in + "/take1.mov").c_str()), 0);
  ASSERT_TRUE(testsupport::write_bytes(in + "/broken.MOV", std::vector<uint8_t>(4096, 0x11)));
  ASSERT_TRUE(wait_for_text(stdout_path, "take1.mov -> " + out + "/take1_denoised.mov (4 frames in "))
      << text_of(stdout_path) << text_of(stderr_path);
  ASSERT_TRUE(wait_for_text(stdout_path, "watch: broken.MOV failed (error -1)")) << text_of(stdout_path);

  // A clip still being copied is left until its size holds.
  {
    std::FILE* growing = std::fopen((in + "/growing.braw").c_str(), "wb");
    ASSERT_NE(growing, nullptr);
    for (int i = 0; i < 80; ++i) {  // a little over three seconds: more than one scan
      std::fwrite(movie.data(), 1, 512, growing);
      std::fflush(growing);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_EQ(text_of(stdout_path).find("growing.braw"), std::string::npos) << "taken while it grew";
    std::fclose(growing);
  }
  ASSERT_TRUE(wait_for_text(stdout_path, "watch: growing.braw failed (error -1)")) << text_of(stdout_path);

  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(text_of(stderr_path).find("watch: stopped\n"), std::string::npos);
  // One line per clip; the clip that was there at the start was never touched.
  EXPECT_EQ(testsupport::lines_of(text_of(stdout_path)).size(), 3u) << text_of(stdout_path);
  EXPECT_EQ(testsupport::sorted_names(out), std::vector<std::string>{"take1_denoised.mov"});
}

TEST(CliWatch, UsageErrors) {
  const std::string dir = testsupport::make_temp_dir("cli_watch_usage");
  const struct {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"watch", dir + "/missing", dir + "/out"}, "is not a folder"},
      {{"watch", dir, dir + "/"}, "OUT_DIR must be another folder than IN_DIR"},
  };
  for (const auto& c : cases) {
    const auto r = testsupport::run_cli(c.args, 30000);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
}

}  // namespace
