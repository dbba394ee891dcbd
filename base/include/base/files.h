// File helpers shared by readers, writers and tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace base {

enum class PathKind { missing, file, directory, other };
PathKind path_kind(const std::string& path);

// Size of a regular file, or -1.
int64_t file_size(const std::string& path);

// Reads the whole file into buffer (resized to the file's size; its capacity is reused).
// Fails for missing files, directories, files above max_bytes and short reads.
[[nodiscard]] bool read_file(const std::string& path, std::vector<uint8_t>& buffer, size_t max_bytes = size_t(1) << 32);

// Reads up to count bytes at offset; returns the bytes read or -1.
int64_t read_at(const std::string& path, uint64_t offset, std::span<uint8_t> out);

// Writes bytes to temporary_name(path) in the same directory and renames it over path, so a
// crash never leaves a partial file under the final name.
[[nodiscard]] bool write_file_atomic(const std::string& path, std::span<const uint8_t> bytes);

// "<path>.tmp-<pid of this process>": where a file is written before it takes its final name.
std::string temporary_name(const std::string& path);
// Whether name (a file name, no directory) is temporary_name(final_name) of some process; sets
// *final_name then.
bool is_temporary_name(const std::string& name, std::string* final_name);

// Entry names of a directory in the order the file system returns them ("." and ".." left
// out); false when it cannot be listed.
[[nodiscard]] bool list_directory(const std::string& directory, std::vector<std::string>& names);

// Creates one directory level; an existing directory is accepted.
[[nodiscard]] bool make_directory(const std::string& path);

std::string path_join(const std::string& directory, const std::string& name);

// Whether two paths name the same place once symbolic links, "." and ".." are resolved as far
// as the paths exist and trailing separators are dropped.
bool same_place(const std::string& a, const std::string& b);

// Whether text ends with suffix, ASCII letters compared case-insensitively.
bool ends_with_nocase(const std::string& text, const std::string& suffix);

// Orders names with digit runs compared as numbers: A_2 < A_10; A_007 and A_7 tie in
// their numbers. Returns <0, 0 or >0.
int natural_compare(const char* a, const char* b);

// Folder of the running program (from /proc/self/exe), without a trailing slash except for
// "/"; "" when it cannot be read.
std::string executable_directory();

// relative (e.g. "../share/quenra") resolved against executable_directory(), with "." and ".."
// removed lexically; "" when that folder cannot be read. Lets an installed tree be moved whole.
std::string beside_executable(const std::string& relative);

// An exclusive lock on a lock file, held until release or destruction, which remove the file.
// The lock (flock) dies with the process, so a file left by a killed holder blocks nobody.
class ExclusiveLock {
 public:
  enum class Status { held, busy, failed };
  ExclusiveLock() = default;
  ExclusiveLock(ExclusiveLock&& other) noexcept;
  ExclusiveLock& operator=(ExclusiveLock&& other) noexcept;
  ~ExclusiveLock() { release(); }
  // Creates path when missing and takes the lock without waiting: busy when another holds it,
  // failed (errno set) when the file cannot be created or locked.
  Status acquire(const std::string& path);
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace base
