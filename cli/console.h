// Where quenra-cli's output goes: results and summaries on standard output; errors, progress and
// (with --verbose) the engine's diagnostic lines on standard error. Without --verbose the
// engine's lines are held back; a failed job's own line comes from the engine's job report.
#pragma once

namespace cli {

// Installs the engine's diagnostics sink for the process.
void console_init(bool verbose);
bool console_verbose();

// Without --verbose, prints the engine's last line on standard error: for a command whose
// failure only the engine has explained. With --verbose it was shown already.
void console_show_last_engine_line();

// The progress display has left a partial line on the terminal; an engine line shown meanwhile
// clears it first.
void console_set_partial_line(bool partial);
// Whether a partial line is still there, forgetting it.
bool console_take_partial_line();

}  // namespace cli
