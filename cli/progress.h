// Progress of a long job on the terminal: a bar with frames per second and time left when
// standard output is a terminal, one plain line per frame otherwise.
#pragma once

#include <chrono>

namespace cli {

class ProgressDisplay {
 public:
  ProgressDisplay();
  void update(int done, int total);
  void finish();

 private:
  bool terminal_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace cli
