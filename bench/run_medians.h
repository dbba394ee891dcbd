// Console output that also keeps, per benchmark name, the real time and items per second for a
// summary table: the median aggregate when repetitions are asked for, else the single run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class RunMediansReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      auto& entry = entries_[run.run_name.function_name];
      if (entry.from_median && !median) continue;
      const auto rate = run.counters.find("items_per_second");
      entry.real_ms = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e3;
      entry.items_per_second = rate == run.counters.end() ? 0.0 : rate->second.value;
      entry.from_median = median;
    }
  }

  // Both are 0 for a benchmark that did not run (filtered out or failed).
  [[nodiscard]] double real_ms(const std::string& name) const { return find(name).real_ms; }
  [[nodiscard]] double items_per_second(const std::string& name) const { return find(name).items_per_second; }

 private:
  struct Entry {
    double real_ms = 0.0;
    double items_per_second = 0.0;  // 0 when the benchmark counts no items
    bool from_median = false;
  };

  const Entry& find(const std::string& name) const {
    static const Entry none;
    const auto it = entries_.find(name);
    return it == entries_.end() ? none : it->second;
  }

  std::map<std::string, Entry> entries_;
};

}  // namespace bench
