/*
 * Owns one dlopen handle, taken from the first candidate that loads. Success and failure both
 * return an object; without a handle, symbol gives null and the failure text tells why for each
 * name tried.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

#include <utility>

namespace base {

DynamicLibrary::~DynamicLibrary() {
  if (handle_) ::dlclose(handle_);
}

// The source is left without a handle, so only one of the two objects closes the library.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      candidate_(std::exchange(other.candidate_, npos)),
      path_(std::move(other.path_)),
      failures_(std::move(other.failures_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // Pointers obtained from the previously held library must not be used after this.
    if (handle_) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    candidate_ = std::exchange(other.candidate_, npos);
    path_ = std::move(other.path_);
    failures_ = std::move(other.failures_);
  }
  return *this;
}

DynamicLibrary DynamicLibrary::open_first(std::span<const std::string> candidates) {
  DynamicLibrary library;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].empty()) continue;
    // RTLD_LOCAL keeps the library's symbols out of the global namespace, so two libraries
    // bundling different copies of a dependency cannot collide.
    void* handle = ::dlopen(candidates[i].c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
      library.handle_ = handle;
      // The index counts skipped empty names too: for {"", "libx.so"} a successful load gives 1.
      library.candidate_ = i;
      library.path_ = candidates[i];
      return library;
    }
    // Read straight after the failed dlopen, since another dl call could replace the message.
    const char* reason = ::dlerror();
    library.failures_ += candidates[i] + ": " + (reason ? reason : "cannot be loaded") + "\n";
  }
  return library;
}

void* DynamicLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace base
