// Backend's core: construction and shutdown, the clip and output paths, the plain write
// accessors, and the worker plumbing every long operation shares.
#include "app/backend.h"

#include <QMetaObject>
#include <QUrl>
#include <cstdlib>

#include "app/trace.h"
#include "engine/engine.h"

// Sets up the controller, takes in a chosen clip and owns the life of the worker threads. A new
// input path is probed at once, the results fill the clip members, and the camera lookup and
// derived output path follow last. An engine job such as startDenoise passes refuseWhileBusy, runs
// through startWorker and hands its results back with post, so the displayed members change on the
// GUI thread. The atomics cancelRequested_ and shuttingDown_ carry the stop request the other way.
// Workers hold a raw this, so shutdown has to finish before any member is destroyed.
Backend::Backend(QObject* parent) : QObject(parent) {
  trace::write("QN_DBG: Backend constructor start\n");
  readSettings();
  // A queue item held back by another engine operation starts when that one ends.
  connect(this, &Backend::processingChanged, this, &Backend::resumeQueue);
  // These signals do not fire only at an end: startDenoise emits processingChanged when it begins
  // as well, so resumeQueue must judge by the busy state and not by being called.
  connect(this, &Backend::previewLoadingChanged, this, &Backend::resumeQueue);
  connect(this, &Backend::motionAnalyzed, this, &Backend::resumeQueue);
}

Backend::~Backend() {
  shutdown();
  // The engine allocates this buffer with malloc, so free is its counterpart, and it runs only
  // after shutdown has joined the workers.
  std::free(rawFrame_);
}

void Backend::shutdown() {
  // Both flags go up before the first wait. Without cancelRequested_, jobProgress would keep
  // returning 0 and the wait would last for the whole job.
  shuttingDown_ = true;
  cancelRequested_ = true;
  for (auto* slot : {&jobThread_, &previewThread_, &motionThread_, &frameThread_, &queueThread_, &transcodeThread_}) {
    // Waiting here on the GUI thread cannot deadlock with post, which queues its call and returns.
    // A slot that was never used is null, and a second shutdown finds finished threads and returns
    // at once.
    if (*slot) (*slot)->wait();
  }
}

void Backend::setStatus(const QString& text) {
  statusText_ = text;
  emit statusChanged();
}

template <typename T>
void Backend::assign(T& member, const T& value, void (Backend::*signal)()) {
  if (member == value) return;
  // The value is stored before the signal because directly connected slots run inside the emit and
  // read the property back.
  member = value;
  emit(this->*signal)();
}

bool Backend::refuseWhileBusy() {
  // The first condition that holds picks the text. A currentQueueIndex_ of 0 or more means a queue
  // item is active, so -1 has to stand for an idle queue.
  const char* busy = processing_               ? "Busy: a denoise job is running — cancel it or wait until it ends"
                     : isPreviewLoading_       ? "Busy: a denoised preview is being made — wait until it is ready"
                     : isAnalyzing_            ? "Busy: motion analysis is running — wait until it ends"
                     : currentQueueIndex_ >= 0 ? "Busy: the queue is running — cancel it or wait until it ends"
                                               : nullptr;
  if (!busy) return false;
  setStatus(QString::fromUtf8(busy));
  return true;
}

void Backend::startWorker(std::unique_ptr<QThread>& slot, std::function<void()> work) {
  if (slot) slot->wait();  // finished already: its last queued call has been posted
  // The join above must come first, since destroying a QThread that is still running aborts the
  // program.
  slot.reset(QThread::create(std::move(work)));
  slot->start();
}

// The call is queued even when made from the GUI thread, so fn runs after the current handler
// returns. Qt drops calls still pending when this object is destroyed.
void Backend::post(std::function<void()> fn) { QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection); }

// ---- clip and output ----

namespace {

// A "file:///" URL as its local path; anything else unchanged.
QString localPath(const QString& text) {
  return text.startsWith(QLatin1String("file:///")) ? QUrl(text).toLocalFile() : text;
}

}  // namespace

QString Backend::derivedOutputPath(const QString& input) {
  const qsizetype dot = input.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0) return input;
  // "clip.mov" has its dot at 4, giving "clip" + "_denoised" + ".mov".
  return input.left(dot) + QLatin1String("_denoised") + input.mid(dot);
}

void Backend::setInputPath(const QString& path) {
  const QString local = localPath(path);
  if (local == inputPath_) return;
  inputPath_ = local;
  // The denoised image belongs to the previous clip, so it is dropped and the view goes back to
  // the original.
  afterImage_ = QImage();
  showDenoised_ = false;
  ClipInfo info{};
  const QByteArray bytes = inputPath_.toLocal8Bit();
  const bool known = probe_clip_info(bytes.constData(), &info) == 0;
  frameCount_ = known && info.frameCount > 0 ? info.frameCount : 0;
  // A clip that cannot be probed gets -1, which makes availableOutputFormats return an empty list.
  clipFormat_ = known ? info.format : -1;
  clipBlackLevel_ = known ? probe_green_black_level(bytes.constData()) : 0.0f;
  // The preview starts in the middle of the clip: 101 frames give index 50, and an unknown count
  // of 0 gives 0.
  previewFrameIndex_ = frameCount_ / 2;
  emit inputPathChanged();
  emit previewFrameChanged();
  emit previewModeChanged();
  detectCamera();
  // Each new input replaces the output path, including one the user had set for the previous clip.
  setOutputPath(derivedOutputPath(inputPath_));
}

void Backend::setOutputPath(const QString& path) {
  const QString local = localPath(path);
  if (local == outputPath_) return;
  outputPath_ = local;
  emit outputPathChanged();
}

// ---- job parameters ----

void Backend::setStrength(float v) { assign(strength_, v, &Backend::settingsChanged); }
void Backend::setWindowSize(int v) { assign(windowSize_, v, &Backend::settingsChanged); }
void Backend::setSpatialStrength(float v) { assign(spatialStrength_, v, &Backend::settingsChanged); }
void Backend::setTfMode(int v) { assign(tfMode_, v, &Backend::settingsChanged); }
void Backend::setUseCNN(bool v) { assign(useCNN_, v, &Backend::settingsChanged); }
void Backend::setUnsharpAmount(float v) { assign(unsharpAmount_, v, &Backend::settingsChanged); }
void Backend::setGrainAmount(float v) { assign(grainAmount_, v, &Backend::settingsChanged); }
void Backend::setProtectSubjects(bool v) { assign(protectSubjects_, v, &Backend::settingsChanged); }
void Backend::setInvertMask(bool v) { assign(invertMask_, v, &Backend::settingsChanged); }
void Backend::setStartFrame(int v) { assign(startFrame_, v, &Backend::settingsChanged); }
void Backend::setEndFrame(int v) { assign(endFrame_, v, &Backend::settingsChanged); }
void Backend::setOutputFormat(int v) { assign(outputFormat_, v, &Backend::settingsChanged); }
void Backend::setDefaultOutputDir(const QString& v) { assign(defaultOutputDir_, v, &Backend::settingsChanged); }
void Backend::setAutoRevealOutput(bool v) { assign(autoRevealOutput_, v, &Backend::settingsChanged); }
void Backend::setPlaySoundOnComplete(bool v) { assign(playSoundOnComplete_, v, &Backend::settingsChanged); }
void Backend::setShowNotification(bool v) { assign(showNotification_, v, &Backend::settingsChanged); }
void Backend::setDefaultWindowSize(int v) { assign(defaultWindowSize_, v, &Backend::settingsChanged); }
void Backend::setRememberSettings(bool v) { assign(rememberSettings_, v, &Backend::settingsChanged); }
void Backend::setPreviewFrameIndex(int v) { assign(previewFrameIndex_, v, &Backend::previewFrameChanged); }
void Backend::setShowDenoised(bool v) { assign(showDenoised_, v, &Backend::previewModeChanged); }

QVariantList Backend::availableOutputFormats() const {
  QVariantList formats;
  if (clipFormat_ < 0) return formats;
  for (const int format : {0, 1, 2, 3, 5}) {
    if (output_format_available(format, clipFormat_)) formats.append(format);
  }
  return formats;
}

QString Backend::gpuName() const {
  // The static is filled on the first call and kept for the process, which fits the property being
  // declared CONSTANT.
  static const QString name = gpu_available() ? QStringLiteral("NVIDIA CUDA GPU") : QStringLiteral("CPU only");
  return name;
}

bool Backend::cnnAvailable() const {
  static const bool available = cnn_weights_available() != 0;
  return available;
}

QString Backend::tracePath() const { return trace::path(); }
