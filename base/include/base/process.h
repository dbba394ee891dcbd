// Child processes started from an argument vector, never through a shell, so paths with
// blanks or quotes reach the tool as one argument each.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace base {

struct ProcessResult {
  int exit_code = -1;  // the child's exit status; -1 when it could not start or was killed
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs argv[0] (searched on PATH) with the given arguments and waits for it, collecting
// both output streams. timeout_ms <= 0 waits without limit; on expiry the child is killed.
ProcessResult run_process(const std::vector<std::string>& argv, int timeout_ms = 0);

// A child whose standard output and standard error both feed one stream that is read while
// it runs (standard input is inherited). Destroying or closing it closes the stream, ends the
// child if it still runs and reaps it, so no zombie outlives the reader.
class PipedProcess {
 public:
  PipedProcess() = default;
  ~PipedProcess() { close(); }
  PipedProcess(PipedProcess&& other) noexcept;
  PipedProcess& operator=(PipedProcess&& other) noexcept;
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  // Starts argv[0] (searched on PATH); false, with nothing left open, when it cannot start.
  [[nodiscard]] bool start(const std::vector<std::string>& argv);
  // The child's merged output; null when not started.
  [[nodiscard]] std::FILE* stream() const { return stream_; }
  void close();

 private:
  std::FILE* stream_ = nullptr;
  int pid_ = -1;
};

// A file path as a child's argument that no tool can take for anything but a path: a relative
// path gains "./", so "-x.mov" is not read as an option nor "a:b.mov" by FFmpeg as a protocol;
// absolute and empty paths are unchanged. Every user path handed to a child goes through here.
std::string path_argument(const std::string& path);

// The first line (at most 255 characters, newline removed) a tool prints on its standard
// output or error; false when it cannot start or prints nothing.
[[nodiscard]] bool run_command_first_line(const std::vector<std::string>& argv, std::string& line);

// Whether a program of that name is on PATH.
bool program_on_path(const std::string& name);

}  // namespace base
