// The batch queue, worked through one item at a time on a worker thread, and the watch folder
// that feeds it with clips once they have finished arriving.
#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <algorithm>

#include "app/backend.h"
#include "engine/engine.h"

namespace {

// How long a new file's size must stay the same before it counts as complete.
constexpr int kStableSizeMs = 500;
// Every change in the folder restarts this countdown, so a scan runs once the folder has been
// quiet for two seconds.
constexpr int kWatchDebounceMs = 2000;

QString lastPathPiece(const QString& path) {
  // Looks for both separators, whichever platform the path came from. With neither present the cut
  // is -1 and the whole string is returned.
  const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return path.mid(cut + 1);
}

}  // namespace

QVariantList Backend::queueModel() const {
  QVariantList model;
  for (const QueueItem& item : queueItems_) {
    model.append(QVariantMap{{QStringLiteral("inputPath"), item.inputPath},
                             {QStringLiteral("outputPath"), item.outputPath},
                             {QStringLiteral("filename"), item.filename},
                             {QStringLiteral("status"), item.status},
                             {QStringLiteral("progressPercent"), item.progressPercent},
                             {QStringLiteral("message"), item.message}});
  }
  return model;
}

void Backend::addToQueue(const QString& inputPath, const QString& outputPath) {
  queueItems_.append({inputPath, outputPath, lastPathPiece(inputPath), QStringLiteral("pending"), 0, QString()});
  emit queueChanged();
  // With the queue already running this call returns early, and the new item is found when
  // processNextQueueItem next looks for pending ones.
  startQueue();
}

void Backend::startQueue() {
  if (isQueueRunning_ || queueItems_.isEmpty()) return;
  isQueueRunning_ = true;
  // Clears a cancel left from an earlier run, which would otherwise stop this one at its first
  // progress report.
  cancelRequested_ = false;
  currentQueueIndex_ = -1;
  emit queueChanged();
  processNextQueueItem();
}

// The queue's own running flag is left out on purpose: it is already set when processNextQueueItem
// asks, so the queue would wait for itself.
bool Backend::engineBusy() const { return processing_ || isPreviewLoading_ || isAnalyzing_; }

void Backend::resumeQueue() {
  // Does something only if an item was parked by processNextQueueItem and the engine is now free,
  // so calling it at other times is harmless.
  if (!queueWaiting_ || engineBusy()) return;
  queueWaiting_ = false;
  processNextQueueItem();
}

void Backend::processNextQueueItem() {
  currentQueueIndex_ = -1;
  qsizetype next = -1;
  // The search starts from the top each time, so reordering and removals made during the last item
  // count. Failed items are no longer pending and are not retried.
  for (qsizetype i = 0; i < queueItems_.size() && next < 0; ++i) {
    if (queueItems_[i].status == QLatin1String("pending")) next = i;
  }
  if (next < 0) {
    isQueueRunning_ = false;
    emit queueChanged();
    return;
  }
  // The engine runs one operation at a time: the item waits for the job, preview or analysis.
  if (engineBusy()) {
    // isQueueRunning_ stays true while waiting, so startQueue and clearQueue do nothing until
    // resumeQueue carries on.
    queueWaiting_ = true;
    return;
  }
  currentQueueIndex_ = int(next);
  QueueItem& item = queueItems_[next];
  item.status = QStringLiteral("processing");
  emit queueChanged();

  DenoiseParams params;
  fillParams(params, ParamsFor::job);
  const QByteArray input = item.inputPath.toLocal8Bit(), output = item.outputPath.toLocal8Bit();
  // Copied as the item starts: a window size changed during the run applies from the next item on.
  const int ringSlots = windowSize_;
  startWorker(queueThread_, [this, params, input, output, ringSlots] {
    int width = 0, height = 0;
    // A failed probe merely skips the ring setup; denoise_file still runs and its result decides
    // the item's status.
    if (probe_dimensions(input.constData(), &width, &height) == 0 && width > 0 && height > 0) {
      (void)tf_ring_init(ringSlots, width, height);
    }
    const int rc = denoise_file(input.constData(), output.constData(), &params, &Backend::queueProgress, this);
    post([this, rc] {
      // Uses currentQueueIndex_ rather than the index the item started with, because the list can
      // be edited during the run and moveQueueItem and removeFromQueue keep this one pointing at
      // the same item.
      if (currentQueueIndex_ >= 0 && currentQueueIndex_ < queueItems_.size()) {
        QueueItem& done = queueItems_[currentQueueIndex_];
        if (rc == engine_ok) {
          done.status = QStringLiteral("done");
          done.progressPercent = 100;
          done.message = QStringLiteral("Complete");
        } else {
          done.status = QStringLiteral("failed");
          done.message = rc == engine_cancelled ? QStringLiteral("Cancelled") : QStringLiteral("Error %1").arg(rc);
        }
      }
      emit queueChanged();
      // After a cancel the remaining items stay pending, so a later startQueue picks them up. An
      // item that finished before noticing the cancel still counts as done.
      if (!cancelRequested_) {
        processNextQueueItem();
        return;
      }
      currentQueueIndex_ = -1;
      isQueueRunning_ = false;
      emit queueChanged();
    });
  });
}

int32_t Backend::queueProgress(int32_t done, int32_t total, void* context) {
  auto* self = static_cast<Backend*>(context);
  // The engine calls this during denoise_file, so the list is not touched here; the change is
  // posted like the final result.
  self->post([self, done, total] {
    if (self->currentQueueIndex_ < 0 || self->currentQueueIndex_ >= self->queueItems_.size()) return;
    QueueItem& item = self->queueItems_[self->currentQueueIndex_];
    // The 64-bit product avoids overflow, which int would reach beyond 21474836 frames. Frame 30
    // of 120 gives 25.
    item.progressPercent = total <= 0 ? 0 : int(qint64(done) * 100 / total);
    item.message = QStringLiteral("Frame %1 / %2").arg(done).arg(total);
    emit self->queueChanged();
  });
  return self->cancelRequested_ ? 1 : 0;
}

// Only raises the flag: the running item learns of it from the return value of its next
// queueProgress call.
void Backend::cancelQueue() { cancelRequested_ = true; }

void Backend::removeFromQueue(int index) {
  // The item being processed cannot be removed, since its progress and result are still to be
  // written to it.
  if (index < 0 || index >= queueItems_.size() || index == currentQueueIndex_) return;
  queueItems_.removeAt(index);
  // Keeps the index on the running item: with 3 running, removing 1 makes it 2.
  if (currentQueueIndex_ > index) --currentQueueIndex_;
  emit queueChanged();
}

void Backend::clearQueue() {
  if (isQueueRunning_) return;
  queueItems_.clear();
  emit queueChanged();
}

void Backend::moveQueueItem(int from, int to) {
  const int count = int(queueItems_.size());
  if (from < 0 || from >= count || to < 0 || to >= count || from == to) return;
  queueItems_.move(from, to);
  // Follows the running item through the move. With 2 running, moving 0 to 3 makes it 1, and
  // moving 4 to 1 makes it 3. With no item running the index is -1 and stays so.
  if (currentQueueIndex_ == from) {
    currentQueueIndex_ = to;
  } else if (from < currentQueueIndex_ && to >= currentQueueIndex_) {
    --currentQueueIndex_;
  } else if (from > currentQueueIndex_ && to <= currentQueueIndex_ && currentQueueIndex_ >= 0) {
    ++currentQueueIndex_;
  }
  emit queueChanged();
}

// ---- watch folder ----

namespace {

QStringList watchClipNames(const QString& folder) {
  QStringList names;
  for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot)) {
    if (watch_folder_clip_name(name.toLocal8Bit().constData())) names << name;
  }
  return names;
}

}  // namespace

void Backend::startWatchFolder(const QString& folderPath) {
  stopWatchFolder();
  watchFolderPath_ = folderPath;
  // Clips already in the folder are recorded as seen, so only later arrivals are queued.
  seenWatchFiles_ = watchClipNames(folderPath);
  watcher_ = new QFileSystemWatcher(this);
  watcher_->addPath(folderPath);
  watchTimer_ = new QTimer(this);
  watchTimer_->setSingleShot(true);
  watchTimer_->setInterval(kWatchDebounceMs);
  connect(watcher_, &QFileSystemWatcher::directoryChanged, watchTimer_, qOverload<>(&QTimer::start));
  connect(watchTimer_, &QTimer::timeout, this, &Backend::scanWatchFolder);
  isWatching_ = true;
  emit watchChanged();
}

void Backend::stopWatchFolder() {
  // Deleting both objects also drops their connections, so no scan can fire for the old folder.
  // Deleting null is harmless, which lets startWatchFolder call this first every time.
  delete watcher_;
  watcher_ = nullptr;
  delete watchTimer_;
  watchTimer_ = nullptr;
  isWatching_ = false;
  watchFolderPath_.clear();
  seenWatchFiles_.clear();
  emit watchChanged();
}

void Backend::scanWatchFolder() {
  const QStringList names = watchClipNames(watchFolderPath_);
  // Rebuilt from the names present now, so a clip that was deleted is forgotten and is queued
  // again if it comes back.
  QStringList seen;
  bool growing = false;
  for (const QString& name : names) {
    if (seenWatchFiles_.contains(name)) {
      seen << name;
      continue;
    }
    const QString path = watchFolderPath_ + QLatin1Char('/') + name;
    const qint64 before = QFileInfo(path).size();
    QThread::msleep(kStableSizeMs);
    // A new QFileInfo is needed because an existing one may return its cached size.
    const qint64 after = QFileInfo(path).size();
    // A missing or empty file has size 0 both times, so equality alone would accept it.
    if (before == after && before > 0) {
      seen << name;
      addToQueue(path, derivedOutputPath(path));
    } else {
      // Still being copied: not seen yet, so the next scan looks at it again.
      growing = true;
    }
  }
  seenWatchFiles_ = seen;
  // A file growing in place may change no directory entry: scan again on our own.
  if (growing && watchTimer_) watchTimer_->start();
}
