/*
 * Formats a message, hands it to the sink or standard error, and remembers it as the last line.
 * One mutex covers all of this, so a sink must not call back into these functions: it would lock
 * the mutex twice.
 */
#include "base/diag.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace base {

namespace {

std::mutex g_mutex;
DiagSink g_sink = nullptr;
void* g_context = nullptr;
std::string g_last_line;

}  // namespace

void diag(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Formatting runs twice, first to measure, and each run consumes its argument list.
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string line(length > 0 ? size_t(length) : 0, '\0');
  if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, args);
  va_end(args);
  const std::lock_guard lock(g_mutex);
  if (g_sink)
    g_sink(line.c_str(), g_context);
  else
    std::fputs(line.c_str(), stderr);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Stored without its line end.
  g_last_line = std::move(line);
}

std::string diag_last_line() {
  const std::lock_guard lock(g_mutex);
  return g_last_line;
}

void set_diag_sink(DiagSink sink, void* context) {
  const std::lock_guard lock(g_mutex);
  g_sink = sink;
  g_context = context;
}

}  // namespace base
