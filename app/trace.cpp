/*
 * Engine diagnostics and Qt messages both pass through write, where one mutex keeps lines from
 * different threads whole and guards the file and its path.
 */
#include "app/trace.h"

#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <mutex>

#include "engine/engine.h"

namespace trace {

namespace {

std::mutex mutex;
std::FILE* file = nullptr;
QString filePath;

void engineLine(const char* line, void*) { write(line); }

void qtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
  // Qt hands over messages without a line end.
  write((message.toUtf8() + '\n').constData());
}

}  // namespace

bool open(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  std::FILE* opened = std::fopen(QFile::encodeName(path).constData(), "w");
  // The current file is replaced only after the new one has opened, so a failure keeps the old
  // trace going.
  if (!opened) return false;
  const std::lock_guard lock(mutex);
  if (file) std::fclose(file);
  file = opened;
  filePath = path;
  return true;
}

void write(const char* text) {
  const std::lock_guard lock(mutex);
  std::FILE* out = file ? file : stderr;
  std::fputs(text, out);
  // Flushing each time keeps the last lines if the program crashes.
  std::fflush(out);
}

QString path() {
  const std::lock_guard lock(mutex);
  return filePath;
}

void captureMessages() {
  engine_set_diagnostics(&engineLine, nullptr);
  qInstallMessageHandler(&qtMessage);
}

}  // namespace trace
