// The real window driven with mouse and key events, as a colourist would: first launch, a clip,
// a noise patch dragged on the frame, the denoised preview compared at fit and 100 %, a render
// to the end that LibRaw reads, and a render cancelled with Esc that leaves a valid shorter clip.
// Screenshots of the first launch, the idle window, the preview with its patch and a running job go to the build
// folder.
#include "app/window.h"

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

#include "app/backend.h"
#include "tests/app/app_test_support.h"
#include "tests/support/peers.h"

namespace {

constexpr int kFrames = 12;
constexpr int kWidth = 1024, kHeight = 576;

bool settle(Backend& b, int ms = 120000) {
  return QTest::qWaitFor(
      [&] { return !b.processing() && !b.isPreviewLoading() && !b.isAnalyzing() && !b.isFrameLoading(); }, ms);
}

// The DNG frames of a folder, each read by LibRaw at the clip's size; -1 when one is not.
int libRawReadableFrames(const QString& folder, int width, int height) {
  const QStringList names = QDir(folder).entryList({QStringLiteral("*.dng")}, QDir::Files, QDir::Name);
  for (const QString& name : names) {
    const testsupport::LibRawImage raw = testsupport::libraw_read_raw((folder + '/' + name).toStdString());
    if (!raw.error.empty() || raw.width != width || raw.height != height) {
      qWarning("LibRaw on %s: %s (%dx%d)", qPrintable(name), raw.error.c_str(), raw.width, raw.height);
      return -1;
    }
  }
  return int(names.size());
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT
  QTemporaryDir scratch_;
  QString clip_;
  Backend* backend_ = nullptr;
  QQmlApplicationEngine* engine_ = nullptr;
  QQuickWindow* window_ = nullptr;
  QStringList warnings_;

  QQuickItem* item(const char* name) {
    auto* found = window_->findChild<QQuickItem*>(QLatin1String(name));
    if (!found) qWarning("no item %s", name);
    return found;
  }
  QPoint at(QQuickItem* it, qreal fx = 0.5, qreal fy = 0.5) {
    return it->mapToScene(QPointF(it->width() * fx, it->height() * fy)).toPoint();
  }
  void click(const char* name) { QTest::mouseClick(window_, Qt::LeftButton, {}, at(item(name))); }
  void drag(QPoint from, QPoint to) {
    QTest::mousePress(window_, Qt::LeftButton, {}, from);
    for (int i = 1; i <= 8; ++i) QTest::mouseMove(window_, from + (to - from) * i / 8);
    QTest::mouseRelease(window_, Qt::LeftButton, {}, to);
  }
  void key(int k, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(window_, Qt::Key(k), modifiers); }
  void shoot(const char* name) {
    QDir().mkpath(QStringLiteral(QUENRA_SCREENSHOT_DIR));
    QVERIFY(window_->grabWindow().save(QStringLiteral(QUENRA_SCREENSHOT_DIR "/%1.png").arg(QLatin1String(name))));
  }
  void render(const QString& out) {
    backend_->setOutputPath(out);
    key(Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(backend_->processing());
  }

 private slots:
  void initTestCase() {
    apptest::isolateUserFolders();
    QVERIFY(scratch_.isValid());
    SyntheticClipSettings settings = apptest::smallClip(kWidth, kHeight, kFrames);
    clip_ = apptest::makeClip(scratch_, settings);
    QVERIFY(!clip_.isEmpty());
    backend_ = new Backend;
    engine_ = new QQmlApplicationEngine;
    window::prepareEngine(*engine_, backend_, QStringLiteral(QUENRA_QML_DIR));
    connect(engine_, &QQmlApplicationEngine::warnings, [this](const QList<QQmlError>& errors) {
      for (const auto& e : errors) warnings_ << e.toString();
    });
    engine_->load(QUrl::fromLocalFile(QStringLiteral(QUENRA_QML_DIR "/main.qml")));
    QCOMPARE(engine_->rootObjects().size(), 1);
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    QVERIFY(window_);
    // A laptop-sized window, so that 100 % of the clip is wider than the frame view.
    window_->resize(1280, 800);
    QVERIFY(QTest::qWaitForWindowExposed(window_));
  }

  void cleanupTestCase() {
    delete engine_;
    delete backend_;
    QVERIFY2(warnings_.isEmpty(), qPrintable(warnings_.join('\n')));
  }

  void firstLaunchOnboardingIsDismissedOnce() {
    QVERIFY(backend_->isFirstLaunch());
    QTRY_VERIFY(item("onboardingDone") && item("onboardingDone")->isVisible());
    shoot("onboarding");
    click("consentCheck");
    click("onboardingDone");
    QTRY_VERIFY(!item("onboardingDone")->isVisible());
    QVERIFY(!backend_->isFirstLaunch());
    QVERIFY(backend_->trainingConsent());
    QVERIFY(!Backend().isFirstLaunch());
    // Without installed weights the window turns the CNN off rather than fail every job.
    QCOMPARE(backend_->useCNN(), backend_->cnnAvailable());
    shoot("idle");
  }

  void openClipAndDragANoisePatch() {
    // One DNG of a sequence opens the sequence.
    const QString oneFrame = clip_ + QStringLiteral("/frame_000003.dng");
    QVERIFY(QFile::exists(oneFrame));
    QVERIFY(QMetaObject::invokeMethod(window_, "openClip", Q_ARG(QVariant, QUrl::fromLocalFile(oneFrame).toString())));
    QCOMPARE(backend_->inputPath(), clip_);
    QVERIFY(settle(*backend_));
    QVERIFY(backend_->hasOriginal());
    QCOMPARE(backend_->previewFrameIndex(), kFrames / 2);
    QVERIFY(backend_->outputPath() != backend_->inputPath());
    QCOMPARE(backend_->outputPath(), clip_ + QStringLiteral("_denoised"));
    // The output follows the format: a movie for ProRes RAW, a folder for DNG.
    const struct {
      int format;
      QString output;
    } formats[] = {{1, clip_ + QStringLiteral("_denoised.mov")}, {2, clip_ + QStringLiteral("_denoised")}};
    for (const auto& f : formats) {
      backend_->setOutputFormat(f.format);
      QVERIFY(QMetaObject::invokeMethod(window_, "suggestOutput"));
      QCOMPARE(backend_->outputPath(), f.output);
    }
    backend_->setOutputFormat(0);

    // The scrubber picks the frame and reads it once the handle rests.
    QTest::mouseClick(window_, Qt::LeftButton, {}, at(item("frameScrubber"), 0.02, 0.5));
    QTRY_COMPARE(backend_->previewFrameIndex(), 0);
    QVERIFY(QTest::qWaitFor(
        [&] { return backend_->statusText().endsWith(QStringLiteral("frame 0 — drag to select noise patch")); },
        20000));
    QVERIFY(settle(*backend_));

    QQuickItem* canvas = item("frameCanvas");
    QVERIFY(canvas && canvas->width() > 0);
    drag(at(canvas, 0.03, 0.04), at(canvas, 0.22, 0.24));  // sky
    QVERIFY(backend_->noiseProfileValid());
    QVERIFY2(backend_->statusText().startsWith(QStringLiteral("Profiled: BL=")), qPrintable(backend_->statusText()));
    QVERIFY(item("patchRect")->isVisible());
  }

  void compareBeforeAndAfter() {
    click("denoisedPreviewButton");
    QVERIFY(backend_->isPreviewLoading());
    QVERIFY(settle(*backend_));
    QCOMPARE(backend_->statusText(), QStringLiteral("Preview ready — click Before/After to compare"));
    QQuickItem* view = item("frameView");
    QTRY_VERIFY(view->property("split").toBool());
    // The divider follows the mouse.
    QQuickItem* divider = item("splitDivider");
    QVERIFY(divider->isVisible());
    QQuickItem* canvas = item("frameCanvas");
    drag(at(divider), QPoint(at(canvas, 0.62, 0.5).x(), at(divider).y()));
    QVERIFY(qAbs(view->property("splitPos").toReal() - 0.62) < 0.02);
    shoot("preview");

    key(Qt::Key_Space);
    QVERIFY(!view->property("split").toBool());
    QVERIFY(!backend_->showDenoised());
    key(Qt::Key_Space);
    QVERIFY(backend_->showDenoised());

    // 100 %: one screen pixel per sensor pixel; with the patch tool off, dragging pans.
    key(Qt::Key_1);
    QTRY_COMPARE(canvas->width(), qreal(backend_->rawWidth()));
    shoot("compare_100");
    click("patchButton");
    const qreal before = canvas->x();
    drag(at(view, 0.5, 0.5), at(view, 0.3, 0.5));
    QVERIFY(canvas->x() < before);
    click("patchButton");
    key(Qt::Key_F);
    QTRY_VERIFY(canvas->width() < backend_->rawWidth() * 2 && canvas->width() > backend_->rawWidth() / 2);
  }

  void renderToTheEnd() {
    const QString out = scratch_.filePath(QStringLiteral("rendered"));
    render(out);
    QVERIFY(QTest::qWaitFor([&] { return backend_->progressPercent() >= 30 || !backend_->processing(); }, 120000));
    shoot("job");
    QVERIFY(settle(*backend_));
    QCOMPARE(backend_->statusText(), QStringLiteral("Done! ") + out);
    QCOMPARE(backend_->progressPercent(), 100);
    QCOMPARE(libRawReadableFrames(out, kWidth, kHeight), kFrames);
  }

  void cancelMidJobLeavesAValidShorterClip() {
    const QString out = scratch_.filePath(QStringLiteral("cancelled"));
    render(out);
    QVERIFY(QTest::qWaitFor([&] { return backend_->progressPercent() >= 25 || !backend_->processing(); }, 120000));
    key(Qt::Key_Escape);
    QVERIFY(settle(*backend_));
    QCOMPARE(backend_->statusText(), QStringLiteral("Cancelled"));
    const int frames = libRawReadableFrames(out, kWidth, kHeight);
    QVERIFY2(frames > 0 && frames < kFrames, qPrintable(QString::number(frames)));
  }

  void undoKeysStepThroughParameterChanges() {
    QVERIFY(!backend_->canUndo());  // the snapshot taken at start is the only one
    backend_->setStrength(2.5f);
    QVERIFY(QTest::qWaitFor([&] { return backend_->canUndo(); }, 5000));
    key(Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(backend_->strength(), 1.5f);
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(backend_->strength(), 2.5f);
    QVERIFY(!backend_->canRedo());
    backend_->setStrength(1.5f);
  }

  void queuePresetsAndLook() {
    click("presetButton");
    QTRY_VERIFY(window_->findChild<QObject*>(QStringLiteral("presetMenu"))->property("opened").toBool());
    shoot("presets");
    key(Qt::Key_Escape);
    QTRY_VERIFY(!window_->findChild<QObject*>(QStringLiteral("presetMenu"))->property("opened").toBool());

    backend_->setOutputPath(scratch_.filePath(QStringLiteral("queued")));
    backend_->addToQueue(QStringLiteral("/clips/A001_C002.mov"), QStringLiteral("/clips/A001_C002_denoised.mov"));
    click("queueAddButton");
    backend_->addToQueue(clip_, scratch_.filePath(QStringLiteral("queued2")));
    QVERIFY(QTest::qWaitFor([&] { return !backend_->isQueueRunning(); }, 120000));
    const QVariantList items = backend_->queueModel();
    QCOMPARE(items.size(), 3);
    QCOMPARE(items[0].toMap()[QStringLiteral("status")].toString(), QStringLiteral("failed"));
    QCOMPARE(items[1].toMap()[QStringLiteral("status")].toString(), QStringLiteral("done"));

    // A warm look: red lifted, blue lowered, on the corners of the cube.
    QFile cube(scratch_.filePath(QStringLiteral("Warm.cube")));
    QVERIFY(cube.open(QIODevice::WriteOnly));
    cube.write(
        "TITLE \"Warm\"\nLUT_3D_SIZE 2\n0.1 0 0\n1 0 0\n0.1 1 0\n1 1 0\n0.1 0 0.8\n1 0 0.8\n0.1 1 0.8\n1 1 0.8\n");
    cube.close();
    backend_->loadLUT(cube.fileName());
    QCOMPARE(backend_->lutName(), QStringLiteral("Warm"));
    backend_->setShowDenoised(true);
    // Below the fold of the side panel: switched as a click would.
    item("noiseMapSwitch")->setProperty("checked", true);
    QTRY_VERIFY(item("noiseMapOverlay")->isVisible());
    // The side panel scrolled down to the look, its histogram in view.
    QQuickItem* sideScroll = item("sideColumn")->parentItem()->parentItem();
    sideScroll->setProperty("contentY", sideScroll->property("contentHeight").toReal() - sideScroll->height());
    shoot("look");
    sideScroll->setProperty("contentY", 0);
    item("noiseMapSwitch")->setProperty("checked", false);
    backend_->clearLUT();
  }
};

int main(int argc, char** argv) {
  window::setStyleEnvironment();
  QGuiApplication app(argc, argv);
  WindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "window_test.moc"
