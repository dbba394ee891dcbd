// The debug trace file: start-up lines, Qt and QML messages and every engine diagnostic, in
// one file the window can point to. Until a file is opened, lines go to standard error.
#pragma once

#include <QString>

namespace trace {

// Truncates and opens path (its folder is created); false when it cannot be written.
bool open(const QString& path);
// Writes text (newline included) and flushes; safe from any thread.
void write(const char* text);
// The open file's path, or empty.
QString path();
// Routes the engine's diagnostics and Qt's messages into the trace.
void captureMessages();

}  // namespace trace
