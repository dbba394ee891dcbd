// Runs the quenra-cli built with the tests (QUENRA_CLI_PATH), as a user would from a shell.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"

namespace testsupport {

inline base::ProcessResult run_cli(const std::vector<std::string>& arguments, int timeout_ms = 120000) {
  std::vector<std::string> argv = {QUENRA_CLI_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return base::run_process(argv, timeout_ms);
}

// The non-empty lines of a child's output, without their newlines.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = std::min(text.find('\n', begin), text.size());
    if (end > begin) lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// The names in a folder, sorted; empty when it cannot be listed.
inline std::vector<std::string> sorted_names(const std::string& dir) {
  std::vector<std::string> names;
  if (!base::list_directory(dir, names)) return {};
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
