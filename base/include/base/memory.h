// How much memory this process can still obtain, so a job can be refused with figures before
// it grows into the system's limits instead of failing (or being killed) half-way.
#pragma once

#include <cstdint>
#include <string>

namespace base {

inline constexpr uint64_t kMemoryUnknown = UINT64_MAX;

// What the limits are read from: the texts of /proc/meminfo, of the process's cgroup
// memory.max and memory.current (empty when absent), and the address-space limit and use.
struct MemorySources {
  std::string meminfo;
  std::string cgroup_max;
  std::string cgroup_current;
  uint64_t address_limit = kMemoryUnknown;  // RLIMIT_AS; unlimited is kMemoryUnknown
  uint64_t address_used = 0;                // VmSize
};

// Bytes still obtainable: the least of MemAvailable, the cgroup's limit less its use, and the
// address-space limit less its use; kMemoryUnknown when no source names a figure.
uint64_t memory_available_from(const MemorySources& sources);

// The same for this process, read from /proc and /sys/fs/cgroup.
uint64_t memory_available();

}  // namespace base
