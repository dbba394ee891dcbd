/*
 * Tries up to three folders in order, the one named by QUENRA_MODEL_DIR first, and returns the
 * first joined path that is a file, or an empty string when none is.
 */
#include <cstdlib>

#include "base/files.h"
#include "filters/flow_internal.h"

namespace flow_internal {

std::string find_model(const char* file_name) {
  const char* configured = std::getenv("QUENRA_MODEL_DIR");
  const std::string folders[] = {
      (configured && *configured) ? configured : "",
      base::executable_directory(),
      base::beside_executable(QUENRA_DATADIR_FROM_BINDIR "/quenra"),
  };
  for (const std::string& folder : folders) {
    // An unset or empty variable leaves an empty entry in the list.
    if (folder.empty()) continue;
    std::string path = base::path_join(folder, file_name);
    if (base::path_kind(path) == base::PathKind::file) return path;
  }
  return std::string();
}

}  // namespace flow_internal
