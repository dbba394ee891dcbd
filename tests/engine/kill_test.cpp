// A job killed outright (SIGKILL, as a crash or a power cut leaves it) never leaves a file under
// its output name that looks complete but is not: a movie is either missing or a finished movie,
// and every DNG of a sequence that exists under its final name is whole; what it leaves beside
// is recognisable and the next job on that output removes it. SIGTERM and SIGHUP stop a job
// as Ctrl-C does: a valid shorter clip, nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "formats/clip.h"
#include "formats/dng/dng.h"
#include "synthetic/synthetic_clip.h"
#include "tests/support/peers.h"

extern char** environ;

namespace {

// Starts quenra-cli with its output discarded.
pid_t start_cli(const std::vector<std::string>& arguments) {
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
  EXPECT_EQ(posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The child's wait status.
int wait_for_exit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// Starts quenra-cli and kills it after delay_ms.
void run_and_kill(const std::vector<std::string>& arguments, int delay_ms) {
  const pid_t pid = start_cli(arguments);
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  ::kill(pid, SIGKILL);
  wait_for_exit(pid);
}

// Polls until ready() holds (true) or the job has ended (false): the signal then reaches a job
// that has written frames, whatever the machine's speed.
template <typename Ready>
bool wait_until_writing(pid_t pid, Ready ready) {
  while (!ready()) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ADD_FAILURE() << "the job ended before it wrote a frame";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The names in dir a finished or stopped job must not leave: temporary files and lock files,
// sorted.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> names, found;
  if (!base::list_directory(dir, names)) return found;
  for (const std::string& name : names) {
    if (base::is_temporary_name(name, nullptr) || base::ends_with_nocase(name, ".lock")) found.push_back(name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// A movie job's temporary file holds a frame once it is longer than the 40 bytes before 'mdat'.
bool movie_has_a_frame(const std::string& movie, pid_t pid) {
  return base::file_size(movie + ".tmp-" + std::to_string(pid)) > 40;
}

bool sequence_has_a_frame(const std::string& folder) {
  std::vector<std::string> names;
  if (!base::list_directory(folder, names)) return false;
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& name) { return base::ends_with_nocase(name, ".dng"); });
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

namespace {

std::string killable_source(const std::string& dir) {
  SyntheticClipSettings settings;
  settings.width = 512;
  settings.height = 256;
  settings.frames = 24;
  EXPECT_EQ(write_synthetic_clip((dir + "/clip").c_str(), settings), 0);
  return dir + "/clip/noisy";
}

const std::vector<std::string> kJobOptions = {"--window", "5", "--mode", "bl", "--no-auto-hot-pixels"};

std::vector<std::string> denoise_arguments(const std::string& source, const std::string& output) {
  std::vector<std::string> arguments = {"denoise", source, output};
  arguments.insert(arguments.end(), kJobOptions.begin(), kJobOptions.end());
  return arguments;
}

TEST(SignalledJob, TermAndHangUpStopItLikeCtrlC) {
  const std::string dir = testsupport::make_temp_dir("signalled");
  const std::string source = killable_source(dir);
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    for (const bool movie : {true, false}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (movie ? ", movie" : ", sequence"));
      const std::string target = testsupport::make_temp_dir("signalled_out");
      const std::string output = target + (movie ? "/out.mov" : "/out");
      const pid_t pid = start_cli(denoise_arguments(source, output));
      ASSERT_GT(pid, 0);
      const bool writing = wait_until_writing(
          pid, [&] { return movie ? movie_has_a_frame(output, pid) : sequence_has_a_frame(output); });
      ::kill(pid, signal);
      const int status = wait_for_exit(pid);
      if (!writing) continue;
      ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
      EXPECT_TRUE(WEXITSTATUS(status) == 6 || WEXITSTATUS(status) == 0) << WEXITSTATUS(status);  // 0: it had finished
      const int frames = readable_frames(output);
      EXPECT_GE(frames, 1);
      EXPECT_LE(frames, 24);
      EXPECT_EQ(leftovers(target), std::vector<std::string>{});
      if (!movie) {
        EXPECT_EQ(leftovers(output), std::vector<std::string>{});
      }
    }
  }
}

TEST(KilledJob, WhatItLeavesIsRemovedByTheNextJob) {
  const std::string dir = testsupport::make_temp_dir("killed_next");
  const std::string source = killable_source(dir);
  for (const bool movie : {true, false}) {
    SCOPED_TRACE(movie ? "movie" : "sequence");
    const std::string target = testsupport::make_temp_dir("killed_next_out");
    const std::string output = target + (movie ? "/out.mov" : "/out");
    const pid_t pid = start_cli(denoise_arguments(source, output));
    ASSERT_GT(pid, 0);
    const bool writing =
        wait_until_writing(pid, [&] { return movie ? movie_has_a_frame(output, pid) : sequence_has_a_frame(output); });
    ::kill(pid, SIGKILL);
    wait_for_exit(pid);
    if (!writing) continue;
    if (movie && base::path_kind(output) == base::PathKind::missing) {
      // Killed before the rename: its movie lies beside the output under its own name.
      EXPECT_EQ(leftovers(target), (std::vector<std::string>{"out.mov.lock", "out.mov.tmp-" + std::to_string(pid)}));
    }
    std::vector<std::string> arguments = denoise_arguments(source, output);
    arguments.push_back("-y");
    const pid_t next = start_cli(arguments);
    ASSERT_GT(next, 0);
    const int status = wait_for_exit(next);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readable_frames(output), 24);
    EXPECT_EQ(leftovers(target), std::vector<std::string>{});
    if (!movie) {
      EXPECT_EQ(leftovers(output), std::vector<std::string>{});
    }
  }
}

}  // namespace
