#include "base/diag.h"

#include <cstdarg>
#include <cstdio>

namespace base {

void diag(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

}  // namespace base
