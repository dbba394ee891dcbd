// Run-time loading of optional shared libraries, so the program starts (and falls back to
// other code paths) on machines without them.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace base {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Opens the first candidate that loads (RTLD_NOW | RTLD_LOCAL); empty entries are skipped.
  // The result is empty when none loads; failures() then lists each dlopen message.
  static DynamicLibrary open_first(std::span<const std::string> candidates);

  bool loaded() const { return handle_ != nullptr; }
  // Index into the candidate list of the one that loaded; npos when none did.
  size_t candidate() const { return candidate_; }
  const std::string& path() const { return path_; }
  // One "path: reason" line per candidate that was tried and failed.
  const std::string& failures() const { return failures_; }

  // Address of an exported symbol, or null.
  void* symbol(const char* name) const;

  static constexpr size_t npos = size_t(-1);

 private:
  void* handle_ = nullptr;
  size_t candidate_ = npos;
  std::string path_;
  std::string failures_;
};

}  // namespace base
