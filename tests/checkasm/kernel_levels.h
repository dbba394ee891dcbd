// The fast-kernel levels worth checking against the references on this machine: each set of
// flags that adds a kind of fast code, as far as base::cpu_flags() allows it.
#pragma once

#include <string>
#include <vector>

#include "base/cpu.h"

namespace testsupport {

struct KernelLevel {
  unsigned flags;
  std::string name;
};

inline std::vector<KernelLevel> fast_kernel_levels() {
  const unsigned cpu = base::cpu_flags();
  std::vector<KernelLevel> levels;
  const KernelLevel all[] = {{base::kCpuBaseline, "baseline"},
                             {base::kCpuBaseline | base::kCpuAvx2, "avx2"},
                             {base::kCpuBaseline | base::kCpuAvx2 | base::kCpuFma, "avx2+fma"}};
  for (const KernelLevel& level : all)
    if ((level.flags & cpu) == level.flags) levels.push_back(level);
  return levels;
}

}  // namespace testsupport
