/*
 * Checks how much memory a process may still take, given the kernel's and the cgroup's figures and
 * the address space limit. The first test feeds in made-up sources, so its results don't depend on
 * the machine; the second asks the real system.
 */
#include "base/memory.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t MiB = uint64_t(1) << 20;

// The figures are in units of 1024 bytes: 2097152 kB is the 2048 MiB expected below.
const char* const kMeminfo =
    "MemTotal:       24000000 kB\n"
    "MemFree:          100000 kB\n"
    "MemAvailable:    2097152 kB\n"
    "Buffers:           1000 kB\n";

TEST(Memory, TheTightestLimitWins) {
  struct Case {
    const char* what;
    base::MemorySources sources;
    uint64_t expected;
  };
  // A limit counts less what is already used: 1024 MiB - 256 MiB leaves 768 MiB. Use above the
  // limit must give 0, as an unsigned subtraction would wrap to a huge value.
  const Case cases[] = {
      {"MemAvailable alone", {kMeminfo, "", "", base::kMemoryUnknown, 0}, 2048 * MiB},
      {"cgroup without a limit", {kMeminfo, "max\n", "1048576\n", base::kMemoryUnknown, 0}, 2048 * MiB},
      {"cgroup limit less its use", {kMeminfo, "1073741824\n", "268435456\n", base::kMemoryUnknown, 0}, 768 * MiB},
      {"cgroup already over its limit", {kMeminfo, "1048576\n", "2097152\n", base::kMemoryUnknown, 0}, 0},
      {"address space limit less its use", {kMeminfo, "", "", 1024 * MiB, 900 * MiB}, 124 * MiB},
      {"MemAvailable tighter than the others", {kMeminfo, "8589934592\n", "0\n", 8192 * MiB, 0}, 2048 * MiB},
      {"no MemAvailable line (MemFree is not it)",
       {"MemFree: 100 kB\n", "", "", base::kMemoryUnknown, 0},
       base::kMemoryUnknown},
      {"MemAvailable on the first line",
       {"MemAvailable: 4 kB\nMemFree: 1 kB\n", "", "", base::kMemoryUnknown, 0},
       4096},
      {"nothing known", {"", "", "", base::kMemoryUnknown, 0}, base::kMemoryUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::memory_available_from(c.sources), c.expected) << c.what;
  }
}

TEST(Memory, ThisProcessSeesSomeMemory) {
  const uint64_t available = base::memory_available();
  EXPECT_GT(available, 0u);
  EXPECT_NE(available, base::kMemoryUnknown);  // Linux always has /proc/meminfo
}

}  // namespace
