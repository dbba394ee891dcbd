// The engine's process-wide settings a front end makes once (diagnostics sink, thread cap) and
// the report of the last job.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/diag.h"
#include "base/parallel.h"
#include "engine/denoise_core.h"
#include "engine/engine.h"

namespace engine_internal {

JobReport& last_job_report() {
  static JobReport report{};
  return report;
}

void note_failure(JobReport& report) {
  if (report.failure[0]) return;
  const std::string line = base::diag_last_line();
  std::snprintf(report.failure, sizeof report.failure, "%s", line.c_str());
}

}  // namespace engine_internal

void denoise_last_report(JobReport* report) {
  if (report) *report = engine_internal::last_job_report();
}

void engine_set_diagnostics(DiagnosticsSink sink, void* context) { base::set_diag_sink(sink, context); }

void engine_set_thread_limit(int threads) {
  static std::mutex mutex;
  static std::unique_ptr<base::ThreadLimit> limit;
  const std::lock_guard lock(mutex);
  limit.reset();
  if (threads > 0) limit = std::make_unique<base::ThreadLimit>(threads);
}
