#include "base/memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace base {

namespace {

// /proc and cgroup files report a size of 0, so they are read as streams.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return in ? text.str() : std::string();
}

// The value in kB of a "Key:   123 kB" line, in bytes; kMemoryUnknown when absent.
uint64_t kilobyte_field(const std::string& text, const std::string& key) {
  const std::string lines = '\n' + text;
  const size_t at = lines.find('\n' + key + ':');
  if (at == std::string::npos) return kMemoryUnknown;
  const char* value = lines.c_str() + at + key.size() + 2;
  char* end = nullptr;
  const unsigned long long kb = std::strtoull(value, &end, 10);
  return end == value ? kMemoryUnknown : uint64_t(kb) * 1024;
}

// A cgroup figure: a byte count, or "max" (and anything unreadable) for none.
uint64_t cgroup_bytes(const std::string& text) {
  char* end = nullptr;
  const unsigned long long bytes = std::strtoull(text.c_str(), &end, 10);
  return end == text.c_str() ? kMemoryUnknown : uint64_t(bytes);
}

uint64_t left_of(uint64_t limit, uint64_t used) {
  if (limit == kMemoryUnknown) return kMemoryUnknown;
  return used >= limit ? 0 : limit - used;
}

// The cgroup v2 directory of this process ("0::/path" in /proc/self/cgroup).
std::string cgroup_directory() {
  std::istringstream lines(read_text("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) return "/sys/fs/cgroup" + line.substr(3);
  }
  return "/sys/fs/cgroup";
}

}  // namespace

uint64_t memory_available_from(const MemorySources& sources) {
  const uint64_t current = cgroup_bytes(sources.cgroup_current);
  const uint64_t cgroup_used = current == kMemoryUnknown ? 0 : current;
  return std::min({kilobyte_field(sources.meminfo, "MemAvailable"),
                   left_of(cgroup_bytes(sources.cgroup_max), cgroup_used),
                   left_of(sources.address_limit, sources.address_used)});
}

uint64_t memory_available() {
  MemorySources sources;
  sources.meminfo = read_text("/proc/meminfo");
  const std::string cgroup = cgroup_directory();
  sources.cgroup_max = read_text(cgroup + "/memory.max");
  sources.cgroup_current = read_text(cgroup + "/memory.current");
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    sources.address_limit = uint64_t(limit.rlim_cur);
    const uint64_t used = kilobyte_field(read_text("/proc/self/status"), "VmSize");
    sources.address_used = used == kMemoryUnknown ? 0 : used;
  }
  return memory_available_from(sources);
}

}  // namespace base
