// Which fast kernels may run. Every module with fast kernels keeps them in a record of function
// pointers filled by one init function from these flags: the plain references first, then each
// faster entry the flags allow. With no flag at all only the references run, on every path.
#pragma once

namespace base {

// One bit per kind of fast code; a kernel needs all the bits it names.
enum CpuFlag : unsigned {
  kCpuBaseline = 1u << 0,  // fast code any x86-64 runs: SSE2 vector code, table-driven decoding
  kCpuAvx2 = 1u << 1,
  kCpuFma = 1u << 2,
};

// What this CPU has, and QUENRA_CPUMASK allows: the environment variable, read once, is a
// number (decimal, or hexadecimal after 0x) ANDed with the CPU's flags, so 0 forces the
// references everywhere. Unset means no restriction; a value that is not a number is ignored
// with one "cpu: " line.
[[nodiscard]] unsigned cpu_flags();

}  // namespace base
