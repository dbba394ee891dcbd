// The diagnostics sink: every line reaches it whole, whichever thread prints, and taking the
// sink away sends lines back to standard error.
#include "base/diag.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

void collect(const char* line, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(line); }

TEST(Diag, LinesFromManyThreadsReachTheSinkWhole) {
  std::vector<std::string> lines;
  base::set_diag_sink(collect, &lines);
  constexpr int kThreads = 8, kLines = 200;
  const std::string long_text(300, 'x');  // longer than any fixed buffer a formatter might use
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &long_text] {
      for (int i = 0; i < kLines; ++i) base::diag("test: thread %d line %d %s\n", t, i, long_text.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  base::set_diag_sink(nullptr, nullptr);
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "test: thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[size_t(t)]++) << "lines of one thread keep their order";
    EXPECT_EQ(line, "test: thread " + std::to_string(t) + " line " + std::to_string(i) + " " + long_text + "\n");
  }
}

// The last line is kept whichever way lines go, so a failed job can name its failure.
TEST(Diag, WithoutASinkLinesGoToStandardError) {
  std::vector<std::string> lines;
  base::set_diag_sink(collect, &lines);
  base::set_diag_sink(nullptr, nullptr);
  testing::internal::CaptureStderr();
  base::diag("test: %s %d\n", "to stderr", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "test: to stderr 7\n");
  EXPECT_EQ(base::diag_last_line(), "test: to stderr 7");
  EXPECT_TRUE(lines.empty());
}

}  // namespace
