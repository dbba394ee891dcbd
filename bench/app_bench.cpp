// The desktop window under load: time from start to the first frame shown, loadPreview of a
// 4096 x 2160 DNG frame, the GUI thread's lateness on a 16 ms timer while a 4K job runs, and
// the process's memory idle and during that job.
//
//   app_bench [DNG_SEQUENCE_FOLDER]
//
// Without a folder it writes a synthetic 4096 x 2160 clip of 10 frames to a temporary folder.
// Runs on the offscreen platform with the software renderer unless the environment says
// otherwise.
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "app/backend.h"
#include "app/window.h"
#include "synthetic/synthetic_clip.h"

namespace {

// Resident and peak resident memory of this process, MiB.
struct Memory {
  double rss = 0, peak = 0;
};
Memory memory() {
  QFile status(QStringLiteral("/proc/self/status"));
  Memory m;
  if (!status.open(QIODevice::ReadOnly)) return m;
  for (const QByteArray& line : status.readAll().split('\n')) {
    const QList<QByteArray> parts = line.simplified().split(' ');
    if (parts.size() < 2) continue;
    if (parts[0] == "VmRSS:") m.rss = parts[1].toDouble() / 1024.0;
    if (parts[0] == "VmHWM:") m.peak = parts[1].toDouble() / 1024.0;
  }
  return m;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  QElapsedTimer sinceStart;
  sinceStart.start();
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  if (qgetenv("QT_QUICK_BACKEND").isEmpty()) qputenv("QT_QUICK_BACKEND", "software");
  window::setStyleEnvironment();
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("QuenraBench"));
  QGuiApplication::setOrganizationName(QStringLiteral("QuenraBench"));

  QTemporaryDir scratch;
  QString clip = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  if (clip.isEmpty()) {
    SyntheticClipSettings s;
    s.width = 4096;
    s.height = 2160;
    s.frames = 10;
    std::printf("writing a synthetic %dx%d clip of %d frames...\n", s.width, s.height, s.frames);
    if (write_synthetic_clip(scratch.filePath(QStringLiteral("clip")).toLocal8Bit().constData(), s) != 0) return 1;
    clip = scratch.filePath(QStringLiteral("clip/noisy"));
    sinceStart.restart();  // the clip is the bench's, not the window's
  }

  // Start to first frame shown: what quenra CLIP does, up to the frame after the before image.
  Backend backend;
  QQmlApplicationEngine engine;
  window::prepareEngine(engine, &backend, QStringLiteral(QUENRA_QML_DIR));
  backend.setInputPath(clip);
  engine.load(QUrl::fromLocalFile(QStringLiteral(QUENRA_QML_DIR "/main.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  bool shown = false;
  QObject::connect(window, &QQuickWindow::frameSwapped, [&] { shown = shown || backend.hasOriginal(); });
  if (!QTest::qWaitFor([&] { return shown; }, 120000)) return 1;
  std::printf("start to first frame shown: %lld ms\n", static_cast<long long>(sinceStart.elapsed()));
  const Memory idle = memory();

  // loadPreview of the clip's middle frame, five times.
  std::vector<double> loads;
  for (int i = 0; i < 5; ++i) {
    QSignalSpy ready(&backend, &Backend::originalPreviewReady);
    QElapsedTimer t;
    t.start();
    backend.loadPreview();
    if (!ready.wait(60000)) return 1;
    loads.push_back(double(t.nsecsElapsed()) / 1e6);
  }
  std::printf("loadPreview %dx%d frame %d: median %.0f ms (min %.0f, max %.0f)\n", backend.rawWidth(),
              backend.rawHeight(), backend.previewFrameIndex(), percentile(loads, 0.5), percentile(loads, 0),
              percentile(loads, 1));

  // GUI lateness while a job runs with the window showing its progress.
  backend.setUseCNN(false);
  backend.setOutputPath(scratch.filePath(QStringLiteral("out")));
  std::vector<double> late;
  QElapsedTimer tick;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  timer.setInterval(16);
  double rssDuringJob = 0;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    late.push_back(std::max(0.0, double(tick.nsecsElapsed()) / 1e6 - 16.0));
    tick.restart();
    if (late.size() % 16 == 0) rssDuringJob = std::max(rssDuringJob, memory().rss);
  });
  QElapsedTimer job;
  job.start();
  backend.startDenoise();
  tick.start();
  timer.start();
  if (!QTest::qWaitFor([&] { return !backend.processing(); }, 3600000)) return 1;
  timer.stop();
  std::printf("job: %s in %.1f s\n", qPrintable(backend.statusText()), double(job.elapsed()) / 1000.0);
  std::printf(
      "GUI lateness of a 16 ms timer during the job: worst %.1f ms, 99th percentile %.1f ms, median %.1f ms "
      "(%zu ticks)\n",
      percentile(late, 1), percentile(late, 0.99), percentile(late, 0.5), late.size());
  const Memory after = memory();
  std::printf("memory: idle %.0f MiB, during the job up to %.0f MiB (peak resident %.0f MiB)\n", idle.rss, rssDuringJob,
              after.peak);
  return 0;
}
