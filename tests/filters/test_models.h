// Tiny ONNX models written by make_test_models.py (Debian's python3-onnx) into a fresh folder,
// once per test process.
#pragma once

#include <string>

#include "base/process.h"
#include "tests/support/peers.h"

namespace testsupport {

// The folder holding raft_constant.onnx, raft_inputs.onnx and affine.onnx, or "" when the
// models could not be written.
inline const std::string& test_model_dir() {
  static const std::string dir = [] {
    const std::string folder = make_temp_dir("onnx-models");
    const auto r = base::run_process({"/usr/bin/python3", QUENRA_TEST_MODEL_SCRIPT, folder}, 120000);
    return r.exit_code == 0 ? folder : std::string();
  }();
  return dir;
}

}  // namespace testsupport
