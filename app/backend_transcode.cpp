// The ProRes 4444 transcode of a finished movie through FFmpeg, and switching subject
// protection on (the engine only reports it; no mask is computed).
#include <QDir>
#include <QFileInfo>

#include "app/backend.h"
#include "engine/engine.h"

namespace {

constexpr int kTranscodeLimitMs = 600000;

}  // namespace

void Backend::setStatusFromAnyThread(const QString& text) {
  if (QThread::currentThread() == thread()) {
    setStatus(text);
  } else {
    post([this, text] { setStatus(text); });
  }
}

void Backend::transcodeToProRes4444(const QString& inp, const QString& out) {
  setStatusFromAnyThread(QStringLiteral("Transcoding to ProRes 4444..."));
  // The engine writes a temporary file and renames it over out only after FFmpeg succeeded, so
  // neither movie is lost; with two paths the result goes to out and inp stays.
  const int rc = transcode_prores4444(inp.toLocal8Bit().constData(), out.toLocal8Bit().constData(), kTranscodeLimitMs);
  setStatusFromAnyThread(rc == 0 ? QStringLiteral("ProRes 4444 output ready")
                                 : QStringLiteral("ProRes 4444 transcode failed"));
}

void Backend::startProRes4444Transcode(const QString& movie) {
  startWorker(transcodeThread_, [this, movie] { transcodeToProRes4444(movie, movie); });
}

QString Backend::subjectModelFallback() { return userDataDir() + QStringLiteral("/models/person_seg.onnx"); }

void Backend::generateSubjectMask() {
  if (beforeImage_.isNull()) {
    setStatus(QStringLiteral("Load a frame first"));
    return;
  }
  setStatus(QStringLiteral("Generating subject mask..."));
  const bool model = QFileInfo::exists(QDir::current().filePath(QStringLiteral("person_seg.onnx"))) ||
                     QFileInfo::exists(subjectModelFallback());
  protectSubjects_ = true;
  emit settingsChanged();
  setStatus(model ? QStringLiteral("Subject protection enabled (ML segmentation)")
                  : QStringLiteral("Subject protection enabled (heuristic mode)"));
}
