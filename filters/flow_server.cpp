// Flow from an external server through fixed file names in one directory: the planes and a
// command line go out, "qn_raft_go" announces them, "qn_raft_done" says the flow files are there.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "base/diag.h"
#include "base/files.h"
#include "filters/flow_internal.h"

namespace flow_internal {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::string indexed_name(const char* prefix, int index) { return prefix + std::to_string(index) + ".raw"; }

class File {
 public:
  File(const std::string& path, const char* mode) : file_(std::fopen(path.c_str(), mode)) {}
  ~File() {
    if (file_) std::fclose(file_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  explicit operator bool() const { return file_ != nullptr; }
  std::FILE* get() const { return file_; }
  // Flushes and closes; false when any write failed.
  [[nodiscard]] bool close() {
    const bool ok = std::ferror(file_) == 0 && std::fclose(file_) == 0;
    file_ = nullptr;
    return ok;
  }

 private:
  std::FILE* file_;
};

// PW * PH unsigned 16-bit little-endian values, no header. Fails only when the file cannot
// be opened or written.
[[nodiscard]] bool write_plane(const std::string& path, const uint16_t* plane, size_t count) {
  File file(path, "wb");
  if (!file) return false;
  bool written = false;
  if constexpr (std::endian::native == std::endian::little) {
    written = std::fwrite(plane, sizeof(uint16_t), count, file.get()) == count;
  } else {
    std::vector<uint8_t> bytes(2 * count);
    for (size_t i = 0; i < count; ++i) {
      bytes[2 * i] = uint8_t(plane[i]);
      bytes[2 * i + 1] = uint8_t(plane[i] >> 8);
    }
    written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  }
  return file.close() && written;
}

void write_text(const std::string& path, const std::string& text) {
  File file(path, "w");
  if (!file) return;
  std::fputs(text.c_str(), file.get());
  // A failed command or go file only means the server will not answer: the timeout covers it.
  static_cast<void>(file.close());
}

// Waits for "qn_raft_done" and removes it; false after timeout_ms.
bool wait_for_done(const std::string& done_path, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (std::FILE* done = std::fopen(done_path.c_str(), "rb")) {
      std::fclose(done);
      std::remove(done_path.c_str());
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

void read_flow_file(const std::string& path, float* flow, size_t count) {
  const std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(flow), count * sizeof(float));
  if (base::read_at(path, 0, bytes) != int64_t(bytes.size())) {
    std::fill(flow, flow + count, 0.0f);
    return;
  }
  if constexpr (std::endian::native != std::endian::little) {
    for (size_t i = 0; i < count; ++i) {
      const uint32_t word = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 |
                            uint32_t(bytes[4 * i + 2]) << 16 | uint32_t(bytes[4 * i + 3]) << 24;
      std::memcpy(flow + i, &word, sizeof word);
    }
  }
}

std::string server_directory() {
  for (const char* name : {"TEMP", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return ".";
}

int server_flow(const std::string& directory, int timeout_ms, const uint16_t* centre, const uint16_t* const* neighbours,
                int n, int pw, int ph, float* const* flow_x, float* const* flow_y) {
  const size_t count = size_t(pw) * size_t(ph);
  const auto path = [&](const std::string& name) { return base::path_join(directory, name); };

  const std::string centre_path = path("qn_center.raw");
  if (!write_plane(centre_path, centre, count)) {
    base::diag("RAFT: cannot write center\n");
    return -1;
  }
  std::string command = centre_path + " " + std::to_string(pw) + " " + std::to_string(ph);
  for (int i = 0; i < n; ++i) {
    const std::string neighbour_path = path(indexed_name("qn_n", i));
    // The server finds no plane and reports no flow; the neighbour then reads as still.
    static_cast<void>(write_plane(neighbour_path, neighbours[i], count));
    command += " " + neighbour_path + " " + path(indexed_name("qn_fx", i)) + " " + path(indexed_name("qn_fy", i));
  }
  write_text(path("qn_raft_cmd.txt"), command + "\n");

  const std::string done_path = path("qn_raft_done");
  std::remove(done_path.c_str());
  write_text(path("qn_raft_go"), "go");
  const bool answered = wait_for_done(done_path, timeout_ms);
  if (!answered) base::diag("RAFT server timeout!\n");

  for (int i = 0; i < n; ++i) {
    read_flow_file(path(indexed_name("qn_fx", i)), flow_x[i], count);
    read_flow_file(path(indexed_name("qn_fy", i)), flow_y[i], count);
  }
  return answered ? 0 : kServerTimedOut;
}

int ServerBackend::flow(FlowScratch& scratch, const std::string& directory, const uint16_t* centre,
                        const uint16_t* const* neighbours, int n, int pw, int ph, float* const* flow_x,
                        float* const* flow_y) {
  if (!abandoned_) {
    const int rc = server_flow(directory, timeout_ms_, centre, neighbours, n, pw, ph, flow_x, flow_y);
    if (rc != kServerTimedOut) return rc;
    if (!abandoned_.exchange(true)) {
      base::diag("OF: no answer from the flow server within %d ms: built-in DIS flow for the rest of the job\n",
                 timeout_ms_);
    }
  }
  // Also for the call that timed out: flow files left from an earlier exchange would be
  // another window's motion.
  builtin_pairs(scratch, centre, neighbours, n, pw, ph, flow_x, flow_y);
  return 0;
}

}  // namespace flow_internal
