/*
 * Gives the fuzz bodies a check that aborts and a directory for code that reads from paths. The
 * directory is created on first use, named after the process id so that parallel runs stay apart,
 * and removed at normal exit; an abort from require skips that removal.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "tests/fuzz/targets.h"

namespace fuzz {

namespace {

// QUENRA_FUZZ_SCRATCH (set by run.sh, which removes it), else /dev/shm, else TMPDIR or /tmp.
std::filesystem::path scratch_root() {
  const char* chosen = std::getenv("QUENRA_FUZZ_SCRATCH");
  if (chosen && *chosen) return chosen;
  if (base::path_kind("/dev/shm") == base::PathKind::directory && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return (tmp && *tmp) ? tmp : "/tmp";
}

struct Scratch {
  std::filesystem::path directory;
  Scratch() : directory(scratch_root() / ("quenra-fuzz-" + std::to_string(::getpid()))) {
    // An aborted process with the same id may have left files, and the DNG sequence body needs its
    // folder to hold exactly one.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
  }
  ~Scratch() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
};

Scratch& scratch() {
  static Scratch instance;
  return instance;
}

}  // namespace

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz: broken contract: %s\n", what);
  std::abort();
}

const char* scratch_directory() {
  static const std::string path = scratch().directory.string();
  return path.c_str();
}

const char* scratch_file(const char* name, std::span<const uint8_t> bytes) {
  // The returned pointer lasts only until the next call on the same thread.
  thread_local std::string path;
  path = base::path_join(scratch_directory(), name);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  require(file != nullptr, "the scratch file can be created");
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  require(std::fclose(file) == 0 && written, "the scratch file can be written");
  return path.c_str();
}

}  // namespace fuzz
