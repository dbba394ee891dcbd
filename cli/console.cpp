/*
 * Sends the engine's diagnostic lines to one of two sinks picked by console_init: one prints each
 * line at once, the other keeps just the newest for a failing command to show. The flags are
 * atomic and a mutex guards the held line.
 */
#include "console.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine/engine.h"

namespace cli {

namespace {

std::atomic<bool> g_verbose{false};
std::atomic<bool> g_partial_line{false};

void show_line(const char* line, void*) {
  // The exchange clears the flag as it reads it, so a partial line is erased once.
  if (g_partial_line.exchange(false)) std::fputs("\r\033[K", stderr);
  std::fputs(line, stderr);
}

std::mutex g_mutex;
std::string g_last_line;

void hold_line(const char* line, void*) {
  const std::lock_guard lock(g_mutex);
  g_last_line = line;
}

}  // namespace

void console_init(bool verbose) {
  g_verbose = verbose;
  engine_set_diagnostics(verbose ? show_line : hold_line, nullptr);
}

bool console_verbose() { return g_verbose; }

void console_show_last_engine_line() {
  if (g_verbose) return;
  const std::lock_guard lock(g_mutex);
  std::fputs(g_last_line.c_str(), stderr);
}

void console_set_partial_line(bool partial) { g_partial_line = partial; }

bool console_take_partial_line() { return g_partial_line.exchange(false); }

}  // namespace cli
