// Child processes started from an argument vector, never through a shell, so paths with
// blanks or quotes reach the tool as one argument each.
#pragma once

#include <string>
#include <vector>

namespace base {

struct ProcessResult {
  int exit_code = -1;      // the child's exit status; -1 when it could not start or was killed
  bool timed_out = false;
  std::string out;         // standard output
  std::string err;         // standard error
};

// Runs argv[0] (searched on PATH) with the given arguments and waits for it, collecting
// both output streams. timeout_ms <= 0 waits without limit; on expiry the child is killed.
ProcessResult run_process(const std::vector<std::string>& argv, int timeout_ms = 0);

// Whether a program of that name is on PATH.
bool program_on_path(const std::string& name);

}  // namespace base
