/*
 * Estimates speed and time left from the average since construction, then draws a bar or logs a
 * line. The partial-line flag kept by the console tells finish whether a bar still needs its
 * newline.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "console.h"

namespace cli {

namespace {

// Rounds to whole seconds first, so 59.6 gives 1:00; minutes run past 59, as in 62:05 for 3725.
std::string clock_text(double seconds) {
  const long s = long(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace

ProgressDisplay::ProgressDisplay()
    : terminal_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

void ProgressDisplay::update(int done, int total) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double fps = elapsed > 0 && done > 0 ? done / elapsed : 0.0;
  const std::string left = fps > 0 ? clock_text((total - done) / fps) : "--:--";
  if (!terminal_) {
    // A log gets a line per tenth, not one per frame.
    const int tenth = total > 0 ? done * 10 / total : 10;
    // last_tenth_ starts at -1, so the first call prints. With 250 frames, 25 to 49 share tenth 1
    // and print once.
    if (tenth == last_tenth_) return;
    last_tenth_ = tenth;
    std::fprintf(stderr, "frame %d/%d  %.2f fps  %s left\n", done, total, fps, left.c_str());
    return;
  }
  constexpr int kWidth = 30;
  const int filled = total > 0 ? done * kWidth / total : 0;
  // done must stay within 0 to total, or one of the two string lengths would turn negative before
  // its cast to size_t.
  std::fprintf(stderr, "\r[%s%s] %d/%d  %.2f fps  %s left \033[K", std::string(size_t(filled), '#').c_str(),
               std::string(size_t(kWidth - filled), '.').c_str(), done, total, fps, left.c_str());
  console_set_partial_line(true);
}

void ProgressDisplay::finish() {
  if (console_take_partial_line()) std::fputc('\n', stderr);
}

}  // namespace cli
