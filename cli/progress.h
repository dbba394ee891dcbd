// Progress of a long job on standard error: one bar redrawn in place, with frames per second and
// time left, when standard error is a terminal; otherwise a plain line at every tenth of the job.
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
  int last_tenth_ = -1;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace cli
