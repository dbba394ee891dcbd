// The window's ProRes 4444 transcode with Debian's ffmpeg (its status texts, the movie never
// lost) and switching subject protection on.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QtTest>

#include "app/backend.h"
#include "app/window.h"
#include "base/process.h"
#include "tests/app/app_test_support.h"
#include "tests/support/peers.h"

namespace {

// Gives an empty array when the file can't be opened, so a movie that has vanished fails the
// content comparisons below instead of passing unnoticed.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns what ffprobe printed, final newline included, and drops the exit code: a probe that
// fails shows up as text that doesn't match. With csv=p=0 the section name is left out, so a good
// result reads "prores,4444\n".
std::string probeCodec(const QString& path) {
  return base::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,profile", "-of", "csv=p=0", path.toStdString()},
                           60000)
      .out;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, and the first two tests share
// dir_. The listing check in inPlaceAndFailing expects clip.MOV alone, so a test that puts files
// in dir_ has to come after it.
class TranscodeTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

 private slots:
  void initTestCase() {
    apptest::isolateUserFolders();
    if (!base::program_on_path("ffmpeg") || !base::program_on_path("ffprobe")) {
      if (testsupport::in_ci()) QFAIL("ffmpeg and ffprobe are needed");
      QSKIP("ffmpeg and ffprobe are not installed");
    }
  }

  void inPlaceAndFailing() {
    const QString movie = dir_.filePath(QStringLiteral("clip.MOV"));
    // Three frames (0.3 s at 10 per second) of motion JPEG, so the codec probed later can only
    // read prores if the movie was really replaced.
    QCOMPARE(base::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=0.3",
                                "-c:v", "mjpeg", movie.toStdString()},
                               60000)
                 .exit_code,
             0);
    Backend b;
    QStringList texts;
    // The signal's text is read back from the backend at each emission, which records every step
    // in order. The lists are compared right after the calls with no event loop between, so both
    // statuses must be emitted before transcodeToProRes4444 returns.
    connect(&b, &Backend::statusChanged, this, [&] { texts << b.statusText(); });
    b.transcodeToProRes4444(movie, movie);
    QCOMPARE(texts, QStringList({"Transcoding to ProRes 4444...", "ProRes 4444 output ready"}));
    QCOMPARE(probeCodec(movie), "prores,4444\n");
    QCOMPARE(QDir(dir_.path()).entryList(QDir::Files), QStringList({"clip.MOV"}));

    const QString junk = dir_.filePath(QStringLiteral("junk.mov"));
    QFile f(junk);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1000, 'j'));
    f.close();
    texts.clear();
    b.transcodeToProRes4444(junk, junk);
    QCOMPARE(texts, QStringList({"Transcoding to ProRes 4444...", "ProRes 4444 transcode failed"}));
    QCOMPARE(readFile(junk), QByteArray(1000, 'j'));
  }

  void aRefusedFormat5JobKeepsItsFailureAndConvertsNothing() {
    QTemporaryDir clipDir;
    const QString clip = apptest::makeClip(clipDir, apptest::smallClip());
    // Someone else's movie at the output: the job refuses it and it must stay as it is.
    const QString out = dir_.filePath(QStringLiteral("theirs.mov"));
    QFile f(out);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not ours");
    f.close();
    Backend b;
    b.setInputPath(clip);
    b.setOutputPath(out);
    b.setUseCNN(false);
    b.setOutputFormat(5);
    b.startDenoise();
    QVERIFY(QTest::qWaitFor([&] { return !b.processing(); }, 60000));
    // Keeps the event loop turning after the job has ended, so that a late status change would
    // overwrite the failure text and be caught by the next check.
    QTest::qWait(200);
    QVERIFY(b.statusText().startsWith(QStringLiteral("Failed (error ")));
    QCOMPARE(readFile(out), QByteArray("not ours"));
  }

  void subjectMask() {
    Backend b;
    b.generateSubjectMask();
    QCOMPARE(b.statusText(), QStringLiteral("Load a frame first"));
    QVERIFY(!b.protectSubjects());
    QTemporaryDir clipDir;
    b.setInputPath(apptest::makeClip(clipDir, apptest::smallClip(64, 32, 2)));
    b.loadPreview();
    // A backend that hasn't begun reading isn't loading either, so the wait asks for the original
    // frame as well.
    QVERIFY(QTest::qWaitFor([&] { return b.hasOriginal() && !b.isFrameLoading(); }, 30000));
    QStringList texts;
    connect(&b, &Backend::statusChanged, this, [&] { texts << b.statusText(); });
    b.generateSubjectMask();
    QVERIFY(b.protectSubjects());
    QCOMPARE(texts, QStringList({"Generating subject mask...", "Subject protection enabled (heuristic mode)"}));
    // QFile::open doesn't create parent folders. The model file itself stays empty: its presence
    // is enough to change the status from heuristic mode to ML segmentation.
    QDir().mkpath(QFileInfo(Backend::subjectModelFallback()).path());
    QFile model(Backend::subjectModelFallback());
    QVERIFY(model.open(QIODevice::WriteOnly));
    model.close();
    b.generateSubjectMask();
    QCOMPARE(b.statusText(), QStringLiteral("Subject protection enabled (ML segmentation)"));
  }
};

int main(int argc, char** argv) {
  window::setStyleEnvironment();
  QGuiApplication app(argc, argv);
  TranscodeTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "transcode_test.moc"
