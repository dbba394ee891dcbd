// The CNN post-filter's weights, looked for in the working directory, its parent, then where
// they are installed, and loaded once per process.
#include <mutex>
#include <string>

#include "engine/job_settings.h"
#include "filters/dncnn.h"

int cnn_available() {
  static std::mutex mutex;
  static bool loaded = false;
  const std::lock_guard lock(mutex);
  if (loaded) return 1;
  const std::string candidates[] = {
      dncnn::kWeightsFileName,
      std::string("../") + dncnn::kWeightsFileName,
      dncnn::installed_weights_path(),
  };
  for (const std::string& path : candidates) {
    if (!path.empty() && dncnn_load(path.c_str()) == 0) {
      loaded = true;
      return 1;
    }
  }
  return 0;
}

int cnn_weights_available() { return cnn_available(); }
