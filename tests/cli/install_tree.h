// This build installed afresh (cmake --install) into a temporary prefix, which is then moved,
// so whatever the installed program finds it finds relative to itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/process.h"
#include "tests/support/peers.h"

namespace testsupport {

// The moved prefix; "" after a failed install, which is reported as a test failure.
inline std::string install_build(const std::string& tag) {
  const std::string root = make_temp_dir(tag);
  const std::string staged = root + "/staged", moved = root + "/moved";
  const base::ProcessResult r =
      base::run_process({QUENRA_CMAKE_COMMAND, "--install", QUENRA_BUILD_DIR, "--prefix", staged}, 120000);
  if (r.exit_code != 0) {
    ADD_FAILURE() << "cmake --install failed:\n" << r.out << r.err;
    return std::string();
  }
  if (std::rename(staged.c_str(), moved.c_str()) != 0) {
    ADD_FAILURE() << "cannot move " << staged;
    return std::string();
  }
  return moved;
}

}  // namespace testsupport
