// The Backend on its own: paths, plain properties, preview images and the provider, progress
// texts, the settings store, jobs with cancel and failure, the one-operation rule, the preview,
// the noise patch and motion analysis, on small synthetic clips.
#include "app/backend.h"

#include <QDir>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QtTest>
#include <cstdint>
#include <vector>

#include "app/preview_image_provider.h"
#include "app/window.h"
#include "tests/app/app_test_support.h"

namespace {

// Waits for the running engine operations of backend to end.
bool settle(Backend& b, int ms = 60000) {
  // qWaitFor keeps processing events while it polls, so results queued to this thread can arrive.
  // It returns true as soon as all four flags are down, at once if nothing runs, and false when ms
  // runs out.
  return QTest::qWaitFor(
      [&] { return !b.processing() && !b.isPreviewLoading() && !b.isAnalyzing() && !b.isFrameLoading(); }, ms);
}

// QDir::temp() follows TMPDIR, which isolateUserFolders points at a folder of this process, so a
// preview made by a test process running alongside is not listed.
QStringList previewFolders() {
  return QDir::temp().entryList({QStringLiteral("quenra_preview_*")}, QDir::AllEntries | QDir::NoDotAndDotDot);
}

}  // namespace

// Qt Test runs the private slots in order of declaration, initTestCase first, and calls a slot
// once per row of its _data partner. Tests that need a Backend build their own, but all share
// scratch_ and the settings store, so each job writes to an output name of its own.
class BackendTest : public QObject {
  Q_OBJECT
  QTemporaryDir scratch_;
  QString clip_;  // 6 frames of 128 x 64

 private slots:
  void initTestCase() {
    // Must come before the first Backend opens the settings store, which fixes the store's path.
    // scratch_ was built together with the test object, before TMPDIR changed, so it lies outside
    // the folder that previewFolders lists.
    apptest::isolateUserFolders();
    QVERIFY(scratch_.isValid());
    // makeClip returns an empty string when writing fails. The check below then fails
    // initTestCase, and Qt Test runs none of the test functions that need the clip.
    clip_ = apptest::makeClip(scratch_, apptest::smallClip());
    QVERIFY(!clip_.isEmpty());
  }

  // The suffix goes in before the last dot of the whole string, not of the file name, so a dot in
  // a folder name counts too. With no dot, or with the only dot in first place, the path comes
  // back unchanged.
  void derivedOutputPath_data() {
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output");
    QTest::newRow("movie") << "D:/clips/a.mov"
                           << "D:/clips/a_denoised.mov";
    QTest::newRow("no dot") << "/clips/take1"
                            << "/clips/take1";
    QTest::newRow("dot first") << ".take"
                               << ".take";
    QTest::newRow("last dot in a folder name") << "D:/clips.old/take1"
                                               << "D:/clips_denoised.old/take1";
    QTest::newRow("two dots") << "/c/a.b.mov"
                              << "/c/a.b_denoised.mov";
  }
  void derivedOutputPath() {
    QFETCH(QString, input);
    QFETCH(QString, output);
    QCOMPARE(Backend::derivedOutputPath(input), output);
  }

  void inputUrlBecomesLocalPathAndSetsTheClipUp() {
    Backend b;
    apptest::SignalLog log(&b);
    b.setInputPath(QUrl::fromLocalFile(clip_).toString());
    QCOMPARE(b.inputPath(), clip_);
    QCOMPARE(b.frameCount(), 6);
    // The preview starts in the middle of the clip: 6 frames give index 3, counted from 0.
    QCOMPARE(b.previewFrameIndex(), 3);
    QCOMPARE(b.outputPath(), Backend::derivedOutputPath(clip_));
    // The whole list is compared, so an extra, missing or reordered signal fails. SignalLog
    // connects only to signals declared by Backend itself, not to those inherited from QObject.
    QCOMPARE(log.names, QStringList({"inputPathChanged", "previewFrameChanged", "previewModeChanged", "cameraDetected",
                                     "outputPathChanged"}));
    QCOMPARE(b.availableOutputFormats(), QVariantList({0, 1, 2, 5}));
    // The same value again: nothing at all, the output path untouched.
    b.setOutputPath(QStringLiteral("/elsewhere/out"));
    // Drops the entry made by setOutputPath, so whatever is logged from here on comes from
    // setInputPath.
    log.names.clear();
    // The plain path and the file URL both count as the current value, so the comparison has to
    // happen after the URL is turned into a local path.
    b.setInputPath(clip_);
    b.setInputPath(QUrl::fromLocalFile(clip_).toString());
    QVERIFY(log.names.isEmpty());
    QCOMPARE(b.outputPath(), QStringLiteral("/elsewhere/out"));
    // A path that is no clip: no frames, nothing to write.
    b.setInputPath(QStringLiteral("/nonexistent/clip.mov"));
    QCOMPARE(b.frameCount(), 0);
    QCOMPARE(b.previewFrameIndex(), 0);
    QVERIFY(b.availableOutputFormats().isEmpty());
  }

  void plainPropertiesSignalOnlyOnChange() {
    Backend b;
    QSignalSpy settings(&b, &Backend::settingsChanged);
    b.setStrength(1.5f);
    b.setWindowSize(15);
    b.setTfMode(2);
    b.setUseCNN(true);
    b.setDefaultWindowSize(15);
    // The five values above are the ones a new Backend already holds, so none of the setters may
    // signal. Changing a default in Backend means changing it here too.
    QCOMPARE(settings.count(), 0);
    b.setStrength(1.6f);
    b.setTfMode(3);
    b.setOutputFormat(1);
    b.setOutputFormat(1);
    // Three signals from four calls: strength, mode and the first setOutputFormat(1). The repeated
    // format adds none.
    QCOMPARE(settings.count(), 3);
    QSignalSpy frame(&b, &Backend::previewFrameChanged), mode(&b, &Backend::previewModeChanged);
    b.setPreviewFrameIndex(0);
    b.setShowDenoised(false);
    b.setPreviewFrameIndex(4);
    b.setShowDenoised(true);
    // The first call of each pair repeats the starting value, 0 and false, and stays silent. Index
    // 4 counts as a change although no clip is set.
    QCOMPARE(frame.count(), 1);
    QCOMPARE(mode.count(), 1);
  }

  // Each 2 x 2 block of the mosaic becomes one preview pixel, with integer division: 5 x 3 gives 2
  // x 1. A side below 2 leaves no whole block, and the image is null.
  void bayerToPreview_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("previewWidth");
    QTest::addColumn<int>("previewHeight");
    QTest::newRow("even") << 6 << 4 << 3 << 2;
    QTest::newRow("odd row and column dropped") << 5 << 3 << 2 << 1;
    QTest::newRow("too small") << 1 << 4 << 0 << 0;
  }
  void bayerToPreview() {
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, previewWidth);
    QFETCH(int, previewHeight);
    std::vector<uint16_t> mosaic(size_t(width * height), 0);
    // First block: tl 0xFFFF, tr = bl = 0x8000, br 0.
    mosaic[0] = 0xFFFF;
    // With a width of 1, sample 1 already belongs to the second row.
    if (width > 1) mosaic[1] = 0x8000;
    mosaic[size_t(width)] = 0x8000;
    const QImage image = Backend::bayerToPreview(mosaic.data(), width, height);
    QCOMPARE(image.width(), previewWidth);
    QCOMPARE(image.height(), previewHeight);
    // A null image reports 0 x 0, which the size checks have just confirmed, and has no pixels to
    // read.
    if (image.isNull()) return;
    QCOMPARE(image.format(), QImage::Format_RGB888);
    // Top left is red, the equal pair green and bottom right blue. In 8 bits 0xFFFF becomes 255
    // and 0x8000 becomes 128.
    QCOMPARE(image.pixel(0, 0), qRgb(255, 128, 0));
    // The last whole block holds only zeros in both rows that get this far, so it shows that the
    // first block's values do not spread.
    QCOMPARE(image.pixel(previewWidth - 1, previewHeight - 1), qRgb(0, 0, 0));
  }

  // The rate is done over elapsed seconds, the percentage is truncated, and the time left is the
  // remaining frames over the rate. For 10 of 130 frames in 5 s that is 2 fps, 7.69 cut to 7 %,
  // and 120 / 2 = 60 s, shown as 1:00.
  void progressTexts_data() {
    QTest::addColumn<int>("done");
    QTest::addColumn<int>("total");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<int>("percent");
    QTest::addColumn<double>("fps");
    QTest::addColumn<QString>("eta");
    QTest::addColumn<QString>("status");
    QTest::newRow("nothing to do") << 0 << 0 << qint64(3000) << 0 << 0.0 << "Estimating..."
                                   << QStringLiteral("Frame 0 / 0  \u2022  0.0 fps");
    // 5 frames in 0.4 s would be 12.5 fps, but so early the rate is held at 0 and no time is
    // estimated.
    QTest::newRow("first half second") << 5 << 100 << qint64(400) << 5 << 0.0 << "Estimating..."
                                       << QStringLiteral("Frame 5 / 100  \u2022  0.0 fps");
    QTest::newRow("a minute left") << 10 << 130 << qint64(5000) << 7 << 2.0 << "1:00 remaining"
                                   << QStringLiteral("Frame 10 / 130  \u2022  2.0 fps");
    // 35 frames left at 2 fps is 17.5 s, shown as 0:17.
    QTest::newRow("seconds truncated") << 10 << 45 << qint64(5000) << 22 << 2.0 << "0:17 remaining"
                                       << QStringLiteral("Frame 10 / 45  \u2022  2.0 fps");
    QTest::newRow("fps to one decimal") << 7 << 7 << qint64(3000) << 100 << 7.0 / 3.0 << "0:00 remaining"
                                        << QStringLiteral("Frame 7 / 7  \u2022  2.3 fps");
    // 99900 frames left at 10 fps is 9990 s, or 166 min 30 s: minutes run past 59 and are not
    // split into hours. The percentage, 0.1, truncates to 0.
    QTest::newRow("long job") << 100 << 100000 << qint64(10000) << 0 << 10.0 << "166:30 remaining"
                              << QStringLiteral("Frame 100 / 100000  \u2022  10.0 fps");
  }
  void progressTexts() {
    QFETCH(int, done);
    QFETCH(int, total);
    QFETCH(qint64, elapsedMs);
    QFETCH(int, percent);
    QFETCH(double, fps);
    QFETCH(QString, eta);
    QFETCH(QString, status);
    const Backend::ProgressTexts t = Backend::progressTexts(done, total, elapsedMs);
    QCOMPARE(t.percent, percent);
    // QCOMPARE allows doubles a small relative difference, so 7.0 / 3.0 need not match to the last
    // bit.
    QCOMPARE(t.fps, fps);
    QCOMPARE(t.eta, eta);
    QCOMPARE(t.status, status);
  }

  void settingsDefaultsAndWrites() {
    // Empties the store again, so the values below are the built-in defaults whatever earlier
    // tests have written.
    apptest::isolateUserFolders();
    {
      Backend b;
      QVERIFY(b.isFirstLaunch());
      QVERIFY(!b.trainingConsent());
      QVERIFY(b.playSoundOnComplete());
      QVERIFY(b.showNotification());
      QCOMPARE(b.defaultWindowSize(), 15);
      QVERIFY(b.rememberSettings());
      QVERIFY(!b.autoRevealOutput());
      QVERIFY(b.defaultOutputDir().isEmpty());
      QCOMPARE(b.windowSize(), 15);
      QCOMPARE(b.tfMode(), 2);
      QCOMPARE(b.statusText(), QStringLiteral("Ready"));
      QSignalSpy consent(&b, &Backend::trainingConsentChanged);
      b.setTrainingConsent(false);
      QCOMPARE(consent.count(), 0);
      b.setTrainingConsent(true);
      QCOMPARE(consent.count(), 1);
      apptest::SignalLog log(&b);
      b.markOnboardingDone();
      QVERIFY(!b.isFirstLaunch());
      // Finishing the onboarding changes isFirstLaunch without any signal, so a binding to it is
      // not told.
      QVERIFY(log.names.isEmpty());
      b.setDefaultWindowSize(9);  // the window's to store; the Backend never writes it
    }
    // The first Backend is gone by now, so what this one reports was read from the store: the
    // onboarding mark and the consent were kept, the window size of 9 was not.
    Backend after;
    QVERIFY(!after.isFirstLaunch());
    QVERIFY(after.trainingConsent());
    QCOMPARE(after.defaultWindowSize(), 15);
    // Leaves an empty store behind, so the consent given here does not reach later tests.
    apptest::isolateUserFolders();
  }

  void previewImagesAndProvider() {
    Backend b;
    PreviewImageProvider provider(&b);
    // Starts invalid, so a size of 0 x 0 afterwards can only have been written by the provider.
    QSize size(-1, -1);
    // Nothing loaded: every id gives a null image of size 0 x 0.
    for (const char* id : {"original", "denoised", "preview", ""}) {
      QVERIFY(provider.requestImage(QLatin1String(id), &size, QSize()).isNull());
      QCOMPARE(size, QSize(0, 0));
    }
    QVERIFY(!b.hasOriginal());
    // profileNoise before a frame: nothing changes, nothing is said.
    apptest::SignalLog log(&b);
    b.profileNoise(0, 0, 32, 32);
    QVERIFY(log.names.isEmpty());

    b.setInputPath(clip_);
    b.setUseCNN(false);
    b.setShowDenoised(true);
    QSignalSpy ready(&b, &Backend::originalPreviewReady);
    b.loadPreview();
    // wait() returns on a signal that arrives during the wait, so the load has to report from the
    // event loop and not from within loadPreview.
    QVERIFY(ready.wait(20000));
    // The signal alone does not show that the loading flag has dropped, and the next operation
    // should start from rest.
    QVERIFY(settle(b));
    QCOMPARE(b.statusText(), QStringLiteral("128x64 frame 3 — drag to select noise patch"));
    // Half the mosaic's 128 x 64 on each side, one pixel per 2 x 2 block.
    QCOMPARE(b.beforeImage().size(), QSize(64, 32));
    // showDenoised without an after image falls back to the before image.
    QCOMPARE(b.previewImage(), b.beforeImage());

    QSignalSpy denoised(&b, &Backend::denoisedPreviewReady);
    b.generateDenoisedPreview();
    // The flag and the text are set before the call returns. No events have been processed yet, so
    // the preview cannot have reported its end.
    QVERIFY(b.isPreviewLoading());
    QCOMPARE(b.statusText(), QStringLiteral("Generating denoised preview..."));
    QVERIFY(settle(b));
    QCOMPARE(denoised.count(), 1);
    QCOMPARE(b.statusText(), QStringLiteral("Preview ready — click Before/After to compare"));
    QVERIFY(b.showDenoised());
    QCOMPARE(b.afterImage().size(), QSize(64, 32));
    QVERIFY(b.afterImage() != b.beforeImage());
    // The preview's working folder has to be gone by the time the loading flag drops.
    QVERIFY(previewFolders().isEmpty());

    // Ids match by prefix and by case: whatever follows "original" is ignored, while "Original" is
    // not that id. Ids that are not recognised give the image on show, here the after image; the
    // request for "x" further down shows that they follow showDenoised.
    const struct {
      const char* id;
      QImage expected;
    } cases[] = {
        {"original", b.beforeImage()}, {"original?7", b.beforeImage()}, {"originalXYZ", b.beforeImage()},
        {"denoised", b.afterImage()},  {"denoised?2", b.afterImage()},  {"", b.afterImage()},
        {"preview?1", b.afterImage()}, {"Original", b.afterImage()},
    };
    for (const auto& c : cases) {
      QCOMPARE(provider.requestImage(QLatin1String(c.id), &size, QSize()), c.expected);
      QCOMPARE(size, QSize(64, 32));
    }
    // The requested size is a box to fit into with the aspect ratio kept: 64 x 32 into 32 x 32
    // gives 32 x 16. The size reported back stays that of the unscaled image.
    const QImage scaled = provider.requestImage(QStringLiteral("original"), &size, QSize(32, 32));
    QCOMPARE(scaled.size(), QSize(32, 16));
    QCOMPARE(size, QSize(64, 32));
    b.setShowDenoised(false);
    QCOMPARE(provider.requestImage(QStringLiteral("x"), &size, QSize()), b.beforeImage());

    // A new clip drops the after image.
    b.setInputPath(clip_ + QStringLiteral("/"));
    QVERIFY(!b.hasDenoised());
    QVERIFY(!b.showDenoised());
  }

  void previewOfAFrameBeyondTheClipShowsTheLast() {
    Backend b;
    b.setInputPath(clip_);
    b.setPreviewFrameIndex(99);
    QSignalSpy ready(&b, &Backend::originalPreviewReady);
    b.loadPreview();
    QVERIFY(ready.wait(20000));
    // The text quotes the index asked for, not that of the frame shown, so neither the setter nor
    // the load may clamp it to 5.
    QCOMPARE(b.statusText(), QStringLiteral("128x64 frame 99 — drag to select noise patch"));
  }

  void previewFailures() {
    Backend b;
    b.loadPreview();
    QCOMPARE(b.statusText(), QStringLiteral("Select an input file first"));
    b.generateDenoisedPreview();
    QCOMPARE(b.statusText(), QStringLiteral("Select an input file first"));
    QVERIFY(!b.isPreviewLoading());
    const QString broken = scratch_.filePath(QStringLiteral("broken"));
    QVERIFY(QDir().mkpath(broken));
    QFile file(broken + QStringLiteral("/f_000.dng"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The little-endian TIFF signature with nothing after it, so the file looks like a DNG but
    // cannot be decoded. The explicit length is needed because the last byte is a NUL, where a
    // plain string would end.
    file.write("II*\0", 4);
    file.close();
    b.setInputPath(broken);
    b.loadPreview();
    QVERIFY(settle(b));
    QCOMPARE(b.statusText(), QStringLiteral("Failed to decode frame"));
    QVERIFY(!b.hasOriginal());
    b.generateDenoisedPreview();
    QVERIFY(settle(b));
    QCOMPARE(b.statusText(), QStringLiteral("Preview failed (error -1)"));
    QVERIFY(!b.hasDenoised());
    // A failed preview has to clean up its working folder as well.
    QVERIFY(previewFolders().isEmpty());
  }

  void loadsDuringALoadFoldIntoOneMore() {
    Backend b;
    b.setInputPath(clip_);
    QSignalSpy ready(&b, &Backend::originalPreviewReady);
    b.setPreviewFrameIndex(0);
    b.loadPreview();
    b.setPreviewFrameIndex(1);
    b.loadPreview();
    b.setPreviewFrameIndex(5);
    b.loadPreview();
    QVERIFY(settle(b));
    // No events are processed between the three calls, so the second and third arrive while frame
    // 0 is still loading. Only the latest request is kept: frames 0 and 5 are reported and frame 1
    // is skipped.
    QCOMPARE(ready.count(), 2);
    QCOMPARE(b.statusText(), QStringLiteral("128x64 frame 5 — drag to select noise patch"));
  }

  void noisePatch() {
    Backend b;
    b.setInputPath(clip_);
    QSignalSpy ready(&b, &Backend::originalPreviewReady);
    b.loadPreview();
    QVERIFY(ready.wait(20000));
    QSignalSpy profile(&b, &Backend::noiseProfileChanged);
    b.profileNoise(0, 0, 2, 2);
    QCOMPARE(b.statusText(), QStringLiteral("Patch too small"));
    QVERIFY(!b.noiseProfileValid());
    // A refused patch changes only the status text; the profile stays invalid and nothing is
    // signalled.
    QCOMPARE(profile.count(), 0);
    b.profileNoise(0, 0, 128, 64);
    QCOMPARE(profile.count(), 1);
    QVERIFY(b.noiseProfileValid());
    QVERIFY(b.noiseSigma() > 0);
    // Built from the Backend's own getters, so this checks the wording and the decimals, three for
    // SG and one for the others, not the measured values.
    const QString expected = QStringLiteral("Profiled: BL=%1  SG=%2  RN=%3  sigma=%4")
                                 .arg(b.noiseBlackLevel(), 0, 'f', 1)
                                 .arg(b.noiseShotGain(), 0, 'f', 3)
                                 .arg(b.noiseReadNoise(), 0, 'f', 1)
                                 .arg(b.noiseSigma(), 0, 'f', 1);
    QCOMPARE(b.statusText(), expected);
    // The clip's own black level is used: the synthetic clip's 6032.
    QVERIFY(qAbs(b.noiseBlackLevel() - 6032.0f) < 1.0f);
  }

  // Below 1 px is very low, from 1 to just under 3 moderate, and from 3 up high. Both limits
  // belong to the upper class.
  void motionTexts_data() {
    QTest::addColumn<float>("motion");
    QTest::addColumn<QString>("status");
    QTest::newRow("very low") << 0.4f << QStringLiteral("Motion: 0.4 px (very low — try Light preset)");
    QTest::newRow("exactly 1") << 1.0f << QStringLiteral("Motion: 1.0 px (moderate — Standard preset)");
    QTest::newRow("just below 3") << 2.9f << QStringLiteral("Motion: 2.9 px (moderate — Standard preset)");
    QTest::newRow("exactly 3") << 3.0f << QStringLiteral("Motion: 3.0 px (high — Strong preset recommended)");
  }
  void motionTexts() {
    QFETCH(float, motion);
    QFETCH(QString, status);
    QCOMPARE(Backend::motionStatus(motion), status);
  }

  void motionAnalysis() {
    Backend b;
    QCOMPARE(b.motionHint(), QString());
    b.analyzeMotion();  // no input: nothing
    QVERIFY(!b.isAnalyzing());
    QCOMPARE(b.statusText(), QStringLiteral("Ready"));
    b.setInputPath(clip_);
    // Connected after the input is set, so the log holds only the signals of the analysis.
    apptest::SignalLog log(&b);
    b.analyzeMotion();
    QVERIFY(b.isAnalyzing());
    QCOMPARE(b.statusText(), QStringLiteral("Analyzing motion..."));
    QVERIFY(settle(b));
    // The clip pans 1.5 x 0.5 mosaic pixels a frame: under one plane pixel.
    QVERIFY(b.motionAvg() > 0.3f && b.motionAvg() < 1.5f);
    QCOMPARE(b.statusText(), Backend::motionStatus(b.motionAvg()));
    QVERIFY(!b.motionHint().isEmpty());
    // The status changes before motionAnalyzed, so a handler of the latter already reads the final
    // text.
    QCOMPARE(log.names.mid(log.names.size() - 2), QStringList({"statusChanged", "motionAnalyzed"}));
    b.setInputPath(QStringLiteral("/nonexistent/clip.mov"));
    b.analyzeMotion();
    QVERIFY(settle(b));
    QCOMPARE(b.statusText(), QStringLiteral("Motion analysis failed"));
    // A failed analysis resets the average instead of keeping the one from the previous clip.
    QCOMPARE(b.motionAvg(), 0.0f);
  }

  void jobRunsToDoneWithProgressBeforeStatus() {
    Backend b;
    b.setInputPath(clip_);
    b.setOutputPath(scratch_.filePath(QStringLiteral("done_out")));
    b.setWindowSize(3);
    b.setUseCNN(false);
    // Connected after the setters, so the first entry is the start of the job.
    apptest::SignalLog log(&b);
    b.startDenoise();
    QVERIFY(b.processing());
    QCOMPARE(b.statusText(), QStringLiteral("Starting..."));
    QVERIFY(settle(b));
    QCOMPARE(b.statusText(), QStringLiteral("Done! ") + b.outputPath());
    QCOMPARE(b.progressPercent(), 100);
    QCOMPARE(QDir(b.outputPath()).entryList({QStringLiteral("*.dng")}).size(), 6);
    // Start, then one progress/status pair per frame, then the result.
    const QStringList head = {"processingChanged", "progressChanged", "statusChanged"};
    QCOMPARE(log.names.mid(0, 3), head);
    // The end signals in the same order as the start. Progress comes before the status, so whoever
    // reacts to the final text already sees 100 %.
    QCOMPARE(log.names.mid(log.names.size() - 3), head);
    // Cuts off the three entries at each end. With one pair for each of 6 frames, 12 of 18 entries
    // remain.
    const QStringList frames = log.names.mid(3, log.names.size() - 6);
    QCOMPARE(frames.size() % 2, 0);
    // At least one pair is required; the exact number is left open.
    QVERIFY(frames.size() >= 2);
    for (qsizetype i = 0; i < frames.size(); i += 2) {
      QCOMPARE(frames[i], QStringLiteral("progressChanged"));
      QCOMPARE(frames[i + 1], QStringLiteral("statusChanged"));
    }
  }

  void jobFailuresAndMissingPaths() {
    Backend b;
    b.startDenoise();  // no paths: nothing, not even a text
    QVERIFY(!b.processing());
    QCOMPARE(b.statusText(), QStringLiteral("Ready"));
    b.setInputPath(QStringLiteral("/nonexistent/clip.mov"));
    b.setOutputPath(scratch_.filePath(QStringLiteral("never.mov")));
    b.startDenoise();
    QVERIFY(settle(b));
    QCOMPARE(b.statusText(), QStringLiteral("Failed (error -1)"));
    QCOMPARE(b.progressPercent(), 0);
    // An output movie that exists is not overwritten.
    const QString existing = scratch_.filePath(QStringLiteral("exists.mov"));
    QFile file(existing);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();
    b.setInputPath(clip_);
    b.setUseCNN(false);
    b.setOutputPath(existing);
    b.setOutputFormat(1);
    b.startDenoise();
    QVERIFY(settle(b));
    // A code of its own, unlike the -1 given for an input that cannot be opened.
    QCOMPARE(b.statusText(), QStringLiteral("Failed (error -2)"));
    // The engine's own line says why.
    QVERIFY2(b.jobFailure().contains(existing), qPrintable(b.jobFailure()));
    b.setOutputPath(scratch_.filePath(QStringLiteral("fresh.mov")));
    // The same Backend must work again after two failures, and a successful job clears the earlier
    // failure text.
    b.startDenoise();
    QVERIFY(settle(b));
    QVERIFY(b.statusText().startsWith(QStringLiteral("Done! ")));
    QVERIFY(b.jobFailure().isEmpty());
  }

  void cancelThenAFreshJob() {
    Backend b;
    b.setInputPath(clip_);
    b.setOutputPath(scratch_.filePath(QStringLiteral("cancel_out")));
    b.setWindowSize(3);
    b.setUseCNN(false);
    b.startDenoise();
    // Called before any events are processed, so the job's end cannot have been handled yet. The
    // text stays at "Cancelling..." until the job has really stopped.
    b.cancelDenoise();
    QCOMPARE(b.statusText(), QStringLiteral("Cancelling..."));
    QVERIFY(settle(b));
    QCOMPARE(b.statusText(), QStringLiteral("Cancelled"));
    QCOMPARE(b.progressPercent(), 0);
    b.setOutputPath(scratch_.filePath(QStringLiteral("after_cancel_out")));
    // The earlier cancel must not carry over: a new job on the same Backend runs to its end.
    b.startDenoise();
    QVERIFY(settle(b));
    QCOMPARE(b.statusText(), QStringLiteral("Done! ") + b.outputPath());
  }

  void oneEngineOperationAtATime() {
    Backend b;
    b.setInputPath(clip_);
    b.setOutputPath(scratch_.filePath(QStringLiteral("busy_out")));
    b.setWindowSize(3);
    b.setUseCNN(false);
    b.startDenoise();
    QVERIFY(b.processing());
    const QString busy = QStringLiteral("Busy: a denoise job is running — cancel it or wait until it ends");
    // Each refused call only changes the status text. With no events processed in between, the job
    // still counts as running for all three attempts.
    b.generateDenoisedPreview();
    QCOMPARE(b.statusText(), busy);
    QVERIFY(!b.isPreviewLoading());
    b.analyzeMotion();
    QCOMPARE(b.statusText(), busy);
    QVERIFY(!b.isAnalyzing());
    b.startDenoise();
    QCOMPARE(b.statusText(), busy);
    QVERIFY(settle(b));
    // The refused calls have not disturbed the running job.
    QVERIFY(b.statusText().startsWith(QStringLiteral("Done! ")));

    b.analyzeMotion();
    b.generateDenoisedPreview();
    QCOMPARE(b.statusText(), QStringLiteral("Busy: motion analysis is running — wait until it ends"));
    // The rule holds the other way round too: a job cannot start while the analysis runs.
    b.startDenoise();
    QVERIFY(!b.processing());
    QVERIFY(settle(b));
    b.setUseCNN(false);
    b.generateDenoisedPreview();
    // A second denoised preview is refused, unlike repeated loadPreview calls, which fold into one
    // more load.
    b.generateDenoisedPreview();
    QCOMPARE(b.statusText(), QStringLiteral("Busy: a denoised preview is being made — wait until it is ready"));
    QVERIFY(settle(b));
  }

  void destroyingWhileAJobRunsCancelsAndWaits() {
    const QString out = scratch_.filePath(QStringLiteral("quit_out"));
    {
      Backend b;
      b.setInputPath(clip_);
      b.setOutputPath(out);
      b.setWindowSize(3);
      b.setUseCNN(false);
      // The Backend is destroyed right after the start. Its destructor has to cancel, since
      // waiting for the whole job would leave all 6 frames behind.
      b.startDenoise();
    }
    // Whatever was written is whole frames: fewer than the clip, each a DNG.
    const QStringList written = QDir(out).entryList({QStringLiteral("*.dng")});
    // No files at all also passes, as does a folder that was never made, because entryList is then
    // empty.
    QVERIFY(written.size() < 6);
  }
};

int main(int argc, char** argv) {
  // Comes before the application object because Qt reads environment settings while that is being
  // built. This is why main is written out instead of using a QTEST macro.
  window::setStyleEnvironment();
  QGuiApplication app(argc, argv);
  BackendTest test;
  // The result becomes the exit code: 0 when all tests passed, nonzero otherwise.
  return QTest::qExec(&test, argc, argv);
}

#include "backend_test.moc"
