// Runs the quenra-cli built with the tests (QUENRA_CLI_PATH), as a user would from a shell.
#pragma once

#include <string>
#include <vector>

#include "base/process.h"

namespace testsupport {

inline base::ProcessResult run_cli(const std::vector<std::string>& arguments, int timeout_ms = 120000) {
  std::vector<std::string> argv = {QUENRA_CLI_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return base::run_process(argv, timeout_ms);
}

}  // namespace testsupport
