/*
 * Computes once which CPU features may be used: those detected, less those masked out by
 * QUENRA_CPUMASK. The mask can clear flags but never add one the processor lacks.
 */
#include "base/cpu.h"

#include <cerrno>
#include <cstdlib>

#include "base/diag.h"

namespace base {
namespace {

unsigned detected() {
  unsigned flags = kCpuBaseline;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) flags |= kCpuAvx2;
  if (__builtin_cpu_supports("fma")) flags |= kCpuFma;
#endif
  return flags;
}

unsigned allowed() {
  const char* text = std::getenv("QUENRA_CPUMASK");
  if (!text) return ~0u;
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal.
  const unsigned long mask = std::strtoul(text, &end, 0);
  if (end == text || *end != '\0' || errno != 0 || *text == '-') {
    diag("cpu: QUENRA_CPUMASK=\"%s\" is not a number; ignored\n", text);
    return ~0u;
  }
  return unsigned(mask);
}

}  // namespace

unsigned cpu_flags() {
  // Initialised once, thread-safely; later changes to the environment have no effect.
  static const unsigned flags = detected() & allowed();
  return flags;
}

}  // namespace base
