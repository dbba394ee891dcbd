// The ProRes 4444 transcode's temporary path, apart for its tests.
#pragma once

#include <string>

namespace engine_internal {

// output with every ".mov" (ASCII case ignored) replaced by "_4444.mov", or output +
// "_4444.mov" when it holds none.
std::string prores4444_temporary_path(const std::string& output);

}  // namespace engine_internal
