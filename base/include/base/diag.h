// Diagnostics: one line per event, the text beginning with the reporting module's prefix
// ("dng_reader: ..."). There are no levels. Lines go to standard error unless a front end
// installs its own sink.
#pragma once

#include <string>

namespace base {

[[gnu::format(printf, 1, 2)]] void diag(const char* format, ...);

// Receives each diagnostic line, its newline included. Calls are serialised, so a sink needs no
// lock of its own; it must not call diag itself.
using DiagSink = void (*)(const char* line, void* context);

// Sends every later line to sink (null: back to standard error). Safe while other threads print.
void set_diag_sink(DiagSink sink, void* context);

// The last line printed in the process, without its newline ("" before the first): what a job
// that has just failed printed about it.
std::string diag_last_line();

}  // namespace base
