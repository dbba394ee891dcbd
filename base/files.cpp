/*
 * File helpers on POSIX calls: whole and partial reads, replacement of a file through a temporary
 * one, a lock file, and path and name comparisons. Failures come back as return values, not as
 * messages. Descriptors are held by a small owner class, so early returns close them.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/parallel.h"

namespace base {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives up ownership: the caller must close the descriptor and the destructor no longer does.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII only and independent of the locale; other bytes pass unchanged.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// pread until count bytes or end of file.
int64_t pread_full(int fd, uint8_t* out, size_t count, uint64_t offset) {
  // One pread may deliver less than asked, so the loop goes on until the count is met. A result
  // below count therefore means the file ended, while -1 is a real error.
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, out + done, count - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return int64_t(done);
}

}  // namespace

PathKind path_kind(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as missing.
  if (::stat(path.c_str(), &st) != 0) return PathKind::missing;
  if (S_ISDIR(st.st_mode)) return PathKind::directory;
  if (S_ISREG(st.st_mode)) return PathKind::file;
  return PathKind::other;
}

int64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return int64_t(st.st_size);
}

// The buffer is resized before reading, so after a false result its content must not be used.
bool read_file(const std::string& path, std::vector<uint8_t>& buffer, size_t max_bytes) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  // The size is taken from the open descriptor, so it belongs to the file being read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = uint64_t(st.st_size);
  if (size > max_bytes) return false;
  buffer.resize(size_t(size));
  // Large files are read in parallel chunks: copying from the page cache scales with cores.
  constexpr size_t kChunk = size_t(2) << 20;
  // Rounded up: 5 MiB gives three chunks of 2, 2 and 1 MiB, and an empty file gives none.
  const size_t chunks = (buffer.size() + kChunk - 1) / kChunk;
  // A short read stops the chunks after it.
  return parallel_run(
             chunks, [](int) { return 0; },
             [&](size_t i, int) {
               // pread takes its own offset, so the workers share one descriptor without
               // disturbing each other's position.
               const size_t begin = i * kChunk, count = std::min(kChunk, buffer.size() - begin);
               return pread_full(fd.get(), buffer.data() + begin, count, begin) == int64_t(count) ? 0 : -1;
             }) == 0;
}

int64_t read_at(const std::string& path, uint64_t offset, std::span<uint8_t> out) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  return pread_full(fd.get(), out.data(), out.size(), offset);
}

// The temporary file lies in the same folder as the target, so the rename stays within one
// filesystem and replaces the target in one step. Readers see the old content or the new, never a
// part.
bool write_file_atomic(const std::string& path, std::span<const uint8_t> bytes) {
  const std::string temporary = temporary_name(path);
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // The data is forced to disk before the rename; otherwise a system crash could leave the final
  // name on incomplete content.
  const bool written = done == bytes.size() && ::fsync(fd.get()) == 0;
  // Closed by hand because close can still report a write error, which the destructor would
  // ignore.
  const bool closed = ::close(fd.release()) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// The process id keeps two processes writing the same path from sharing a temporary file.
std::string temporary_name(const std::string& path) { return path + ".tmp-" + std::to_string(::getpid()); }

bool is_temporary_name(const std::string& name, std::string* final_name) {
  const size_t mark = name.rfind(".tmp-");
  // "a.dng.tmp-123" passes and yields "a.dng"; ".tmp-123" has no final name and "a.tmp-" has no
  // digits, so both are refused.
  if (mark == std::string::npos || mark == 0 || mark + 5 == name.size()) return false;
  if (!std::all_of(name.begin() + long(mark + 5), name.end(), is_digit)) return false;
  if (final_name) *final_name = name.substr(0, mark);
  return true;
}

ExclusiveLock::ExclusiveLock(ExclusiveLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ExclusiveLock& ExclusiveLock::operator=(ExclusiveLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// Does not wait: a lock held elsewhere returns busy at once. Any lock this object already holds is
// given up first, even if the new attempt then fails.
ExclusiveLock::Status ExclusiveLock::acquire(const std::string& path) {
  release();
  // A holder removes the file before it unlocks: a lock won on a file no longer under path
  // guards nothing, so it is taken again on the file now there.
  for (int attempt = 0; attempt < 16; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) return Status::failed;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Status::busy : Status::failed;
    struct stat locked {
    }, named{};
    // Device and inode together identify a file, so this checks that the locked file is still the
    // one under path. On a mismatch the descriptor closes at the end of the pass, which drops the
    // useless lock.
    if (::fstat(fd.get(), &locked) == 0 && ::lstat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      fd_ = fd.release();
      path_ = path;
      return Status::held;
    }
  }
  // flock succeeded on every pass, so errno is set here to give the caller a meaningful reason.
  errno = EAGAIN;
  return Status::failed;
}

void ExclusiveLock::release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

// Names come without the folder, in no particular order, and include hidden entries.
bool list_directory(const std::string& directory, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return true;
}

bool make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  // An existing folder counts as success, an existing file does not. Missing parents are not
  // created.
  return errno == EEXIST && path_kind(path) == PathKind::directory;
}

std::string path_join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

namespace {

// The path with symbolic links, "." and ".." resolved as far as it exists, without a trailing
// separator, so two spellings of one place compare equal.
std::filesystem::path canonical_path(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  // If links cannot be resolved, the comparison falls back to the absolute path tidied as text.
  if (error) resolved = std::filesystem::absolute(path, error).lexically_normal();
  // "/a/b/" has an empty file name, so its parent "/a/b" is used; the root has no relative part
  // and stays as it is.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

}  // namespace

bool same_place(const std::string& a, const std::string& b) { return canonical_path(a) == canonical_path(b); }

bool ends_with_nocase(const std::string& text, const std::string& suffix) {
  if (suffix.size() > text.size()) return false;
  const size_t start = text.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (fold(text[start + i]) != fold(suffix[i])) return false;
  }
  return true;
}

// Orders digit runs by value, so "f9" comes before "f10". Leading zeros are skipped, so "f007" and
// "f7" compare equal: a result of 0 does not mean identical strings.
int natural_compare(const char* a, const char* b) {
  while (*a && *b) {
    if (is_digit(*a) && is_digit(*b)) {
      while (*a == '0') ++a;
      while (*b == '0') ++b;
      size_t len_a = 0, len_b = 0;
      while (is_digit(a[len_a])) ++len_a;
      while (is_digit(b[len_b])) ++len_b;
      // With zeros gone, the longer run is the larger number. No conversion takes place, so runs
      // of any length cannot overflow.
      if (len_a != len_b) return len_a < len_b ? -1 : 1;
      for (size_t i = 0; i < len_a; ++i) {
        if (a[i] != b[i]) return (unsigned char)a[i] < (unsigned char)b[i] ? -1 : 1;
      }
      a += len_a;
      b += len_b;
      continue;
    }
    if (*a != *b) return (unsigned char)*a < (unsigned char)*b ? -1 : 1;
    ++a;
    ++b;
  }
  // One string is a prefix of the other here, and the shorter sorts first.
  if (*a) return 1;
  if (*b) return -1;
  return 0;
}

std::string executable_directory() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink cuts a long path silently, so a completely filled buffer is treated as a failure.
  if (n <= 0 || size_t(n) >= path.size()) return std::string();
  path.resize(size_t(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string beside_executable(const std::string& relative) {
  const std::string directory = executable_directory();
  if (directory.empty()) return std::string();
  // Purely textual: "/opt/bin" with "../share/" becomes "/opt/share/", and the final slash is then
  // removed. The result need not exist.
  std::string path = (std::filesystem::path(directory) / relative).lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace base
