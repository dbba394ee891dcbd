// The batch queue on real tiny clips (life cycle, a failing item, cancel and resume, edits while
// it runs, the one-engine-operation rule) and the watch folder with files appearing and growing.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QtTest>
#include <atomic>
#include <thread>

#include "app/backend.h"
#include "app/window.h"
#include "tests/app/app_test_support.h"

namespace {

// The queue's items as "filename:status:message".
QStringList items(const Backend& b) {
  QStringList out;
  for (const QVariant& v : b.queueModel()) {
    const QVariantMap m = v.toMap();
    out << m[QStringLiteral("filename")].toString() + QLatin1Char(':') + m[QStringLiteral("status")].toString() +
               QLatin1Char(':') + m[QStringLiteral("message")].toString();
  }
  return out;
}

bool queueIdle(const Backend& b, int ms = 60000) {
  return QTest::qWaitFor([&] { return !b.isQueueRunning() && !b.processing() && !b.isPreviewLoading(); }, ms);
}

// A fast job: small window, no CNN (its weights are not installed in the tests).
void fastSettings(Backend& b) {
  b.setWindowSize(3);
  b.setUseCNN(false);
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  QCOMPARE(f.write(bytes), bytes.size());
}

}  // namespace

class QueueTest : public QObject {
  Q_OBJECT
  QTemporaryDir scratch_;
  QString clip_;  // 6 frames of 128 x 64, a DNG sequence
  int outputs_ = 0;

  QString freshOutput() { return scratch_.filePath(QStringLiteral("out%1").arg(outputs_++)); }

 private slots:
  void initTestCase() {
    apptest::isolateUserFolders();
    QVERIFY(scratch_.isValid());
    clip_ = apptest::makeClip(scratch_, apptest::smallClip());
    QVERIFY(!clip_.isEmpty());
  }

  void addingStartsAndAFailureDoesNotStopTheQueue() {
    Backend b;
    fastSettings(b);
    b.addToQueue(clip_, freshOutput());
    // Running at once: the item reads "processing" as soon as the call returns.
    QVERIFY(b.isQueueRunning());
    QCOMPARE(items(b), QStringList({"noisy:processing:"}));
    b.addToQueue(clip_, clip_);  // the output is the input: -2
    b.addToQueue(QStringLiteral("C:\\clips\\missing.mov"), freshOutput());
    b.addToQueue(clip_, freshOutput());
    QVERIFY(queueIdle(b));
    QCOMPARE(items(b), QStringList({"noisy:done:Complete", "noisy:failed:Error -2", "missing.mov:failed:Error -1",
                                    "noisy:done:Complete"}));
    QCOMPARE(b.queueModel().first().toMap()[QStringLiteral("progressPercent")].toInt(), 100);
    QCOMPARE(b.queueCount(), 4);
    // The queue never writes the single job's texts.
    QCOMPARE(b.statusText(), QStringLiteral("Ready"));
    QCOMPARE(b.progressPercent(), 0);
  }

  void cancelStopsAfterTheRunningItemAndStartResumes() {
    Backend b;
    fastSettings(b);
    b.addToQueue(clip_, freshOutput());
    b.addToQueue(clip_, freshOutput());
    b.addToQueue(clip_, freshOutput());
    b.cancelQueue();
    QVERIFY(queueIdle(b));
    QCOMPARE(items(b), QStringList({"noisy:failed:Cancelled", "noisy:pending:", "noisy:pending:"}));
    b.startQueue();
    QCOMPARE(items(b)[1], QStringLiteral("noisy:processing:"));
    QVERIFY(queueIdle(b));
    QCOMPARE(items(b), QStringList({"noisy:failed:Cancelled", "noisy:done:Complete", "noisy:done:Complete"}));
  }

  void editsOfTheList() {
    Backend b;
    QSignalSpy changed(&b, &Backend::queueChanged);
    // Items that cannot run still make a list to edit once the queue has gone through it.
    for (const char* name : {"P.mov", "Q.mov", "R.mov"}) b.addToQueue(QStringLiteral("/none/") + name, freshOutput());
    QVERIFY(queueIdle(b));
    changed.clear();
    b.moveQueueItem(0, 2);
    QCOMPARE(items(b).join(' ').count(QStringLiteral("failed")), 3);
    QCOMPARE(b.queueModel()[0].toMap()[QStringLiteral("filename")].toString(), QStringLiteral("Q.mov"));
    QCOMPARE(b.queueModel()[2].toMap()[QStringLiteral("filename")].toString(), QStringLiteral("P.mov"));
    QCOMPARE(changed.count(), 1);
    for (const auto& [from, to] : {std::pair{1, 1}, {-1, 0}, {0, 3}}) b.moveQueueItem(from, to);
    b.removeFromQueue(3);
    b.removeFromQueue(-1);
    QCOMPARE(changed.count(), 1);
    b.removeFromQueue(0);
    QCOMPARE(b.queueCount(), 2);
    b.clearQueue();
    QCOMPARE(b.queueCount(), 0);
    b.clearQueue();  // an empty list still says so
    QCOMPARE(changed.count(), 4);
    b.startQueue();  // nothing to run
    QVERIFY(!b.isQueueRunning());
  }

  void editsWhileRunningKeepTheRunningItem() {
    Backend b;
    fastSettings(b);
    b.addToQueue(clip_, freshOutput());
    b.addToQueue(QStringLiteral("/none/second.mov"), freshOutput());
    b.addToQueue(QStringLiteral("/none/third.mov"), freshOutput());
    b.clearQueue();  // refused while running
    QCOMPARE(b.queueCount(), 3);
    b.removeFromQueue(0);  // the running item stays
    QCOMPARE(b.queueCount(), 3);
    b.moveQueueItem(0, 2);  // the running item moves to the end; its updates follow it
    b.removeFromQueue(0);   // second.mov
    QVERIFY(queueIdle(b));
    QCOMPARE(items(b), QStringList({"third.mov:failed:Error -1", "noisy:done:Complete"}));
  }

  void anItemWaitsForAnotherEngineOperation() {
    Backend b;
    fastSettings(b);
    b.setInputPath(clip_);
    b.setOutputPath(freshOutput());
    b.startDenoise();
    QVERIFY(b.processing());
    b.addToQueue(clip_, freshOutput());
    QVERIFY(b.isQueueRunning());
    QCOMPARE(items(b), QStringList({"noisy:pending:"}));
    QVERIFY(queueIdle(b));
    QVERIFY(b.statusText().startsWith(QStringLiteral("Done! ")));
    QCOMPARE(items(b), QStringList({"noisy:done:Complete"}));
    // And a single job is refused while an item runs.
    b.addToQueue(clip_, freshOutput());
    b.setOutputPath(freshOutput());
    b.startDenoise();
    QVERIFY(!b.processing());
    QCOMPARE(b.statusText(), QStringLiteral("Busy: the queue is running — cancel it or wait until it ends"));
    QVERIFY(queueIdle(b));
  }

  void watchFolderTakesNewClipsOnceWhole() {
    QTemporaryDir folder;
    writeFile(folder.filePath(QStringLiteral("old.mov")), "already here");
    Backend b;
    QSignalSpy watch(&b, &Backend::watchChanged);
    b.startWatchFolder(folder.path());
    QVERIFY(b.isWatching());
    QCOMPARE(b.watchFolderPath(), folder.path());
    // The "stop" of step 1, then the start.
    QCOMPARE(watch.count(), 2);

    writeFile(folder.filePath(QStringLiteral("notes.txt")), "not a clip");
    writeFile(folder.filePath(QStringLiteral("empty.mov")), QByteArray());
    // A clip still being copied: it grows until the flag drops.
    std::atomic<bool> copying{true};
    std::thread copier([&] {
      QFile f(folder.filePath(QStringLiteral("grow.braw")));
      if (!f.open(QIODevice::WriteOnly)) return;
      while (copying) {
        f.write(QByteArray(1024, 'x'));
        f.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
    writeFile(folder.filePath(QStringLiteral("CLIP.MOV")), QByteArray(2048, 'y'));
    QVERIFY(QTest::qWaitFor([&] { return b.queueCount() == 1; }, 20000));
    QCOMPARE(b.queueModel()[0].toMap()[QStringLiteral("inputPath")].toString(), folder.filePath("CLIP.MOV"));
    QCOMPARE(b.queueModel()[0].toMap()[QStringLiteral("outputPath")].toString(), folder.filePath("CLIP_denoised.MOV"));
    // Scanned at least once more while it grows, and not taken.
    QTest::qWait(3000);
    QCOMPARE(b.queueCount(), 1);
    copying = false;
    copier.join();
    QVERIFY(QTest::qWaitFor([&] { return b.queueCount() == 2; }, 20000));
    QCOMPARE(b.queueModel()[1].toMap()[QStringLiteral("filename")].toString(), QStringLiteral("grow.braw"));
    QVERIFY(queueIdle(b));

    b.stopWatchFolder();
    QVERIFY(!b.isWatching());
    QVERIFY(b.watchFolderPath().isEmpty());
    writeFile(folder.filePath(QStringLiteral("late.mov")), "after the stop");
    QTest::qWait(2700);
    QCOMPARE(b.queueCount(), 2);
  }

  void watchingAFolderThatDoesNotExist() {
    Backend b;
    b.startWatchFolder(QStringLiteral("/nonexistent/folder"));
    QVERIFY(b.isWatching());
    QCOMPARE(b.queueCount(), 0);
  }
};

int main(int argc, char** argv) {
  window::setStyleEnvironment();
  QGuiApplication app(argc, argv);
  QueueTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "queue_test.moc"
