// The camera line: the built-in table's hints, and the noise profile saved per camera model and
// loaded again when a clip of that camera is chosen (movies tagged by FFmpeg, read by ffprobe).
#include <QGuiApplication>
#include <QSettings>
#include <QtTest>

#include "app/backend.h"
#include "app/window.h"
#include "base/process.h"
#include "tests/app/app_test_support.h"
#include "tests/support/peers.h"

namespace {

// A tiny movie with QuickTime camera tags.
bool makeTaggedMovie(const QString& path, const char* make, const char* model, int iso) {
  // use_metadata_tags makes FFmpeg's mov muxer keep custom keys such as com.apple.quicktime.make;
  // without it they would not reach the file.
  const auto r = base::run_process(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=64x64:d=0.2", "-c:v", "mjpeg", "-movflags",
       "use_metadata_tags", "-metadata", std::string("com.apple.quicktime.make=") + make, "-metadata",
       std::string("com.apple.quicktime.model=") + model, "-metadata",
       "com.apple.quicktime.camera.iso=" + std::to_string(iso), path.toStdString()},
      60000);
  return r.exit_code == 0;
}

}  // namespace

class CameraTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before the other slots. profileSavedPerCameraAndLoadedForTheNextClip writes
  // QSettings entries, so this has to come first.
  void initTestCase() { apptest::isolateUserFolders(); }

  void hints_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<int>("iso");
    QTest::addColumn<QString>("hint");
    // The rows pin how a model finds its table row: letter case does not matter ("SONY ILME"
    // matches), but the key must appear as one unbroken piece, so "Z 6_2" and "EOS R5" give an
    // empty hint.
    QTest::newRow("space inside the model") << "NIKON Z 6_2" << 800 << "";
    QTest::newRow("first row") << "Nikon Z6_2" << 800 << "Nikon Z6/Z6II/Z6III @ ISO 800 → sigma 2.5";
    // "Canon R5 C" also contains "Canon R5", so the longer key has to be tried before the shorter
    // one.
    QTest::newRow("longer key first") << "Canon R5 C" << 1200 << "Canon R5 C @ ISO 1200 → sigma 2.6";
    QTest::newRow("shorter key") << "Canon R5" << 100 << "Canon R5 @ ISO 100 → sigma 0.7";
    QTest::newRow("word between maker and model") << "Canon EOS R5" << 800 << "";
    QTest::newRow("ISO unknown") << "Sony FX3" << 0 << "Sony A7S/FX3/FX6 @ ISO 0 → sigma 0.5";
    // The text repeats the ISO as given, even where the sigma comes from the end of the table.
    QTest::newRow("ISO beyond the table") << "SONY ILME" << 102400 << "Sony A7S/FX3/FX6 @ ISO 102400 → sigma 20.0";
    QTest::newRow("Z9 shares the Z8 points") << "Nikon Z9" << 64 << "Nikon Z8/Z9 @ ISO 64 → sigma 0.5";
    QTest::newRow("red inside a word") << "Infrared Cam" << 800 << "RED Komodo/V-Raptor @ ISO 800 → sigma 1.5";
    QTest::newRow("between points") << "Panasonic S5" << 600 << "Panasonic S1H/S5/GH6 @ ISO 600 → sigma 2.0";
    QTest::newRow("no camera") << "" << 0 << "";
  }
  void hints() {
    QFETCH(QString, model);
    QFETCH(int, iso);
    QFETCH(QString, hint);
    QCOMPARE(Backend::cameraHint(model, iso), hint);
  }

  void profileSavedPerCameraAndLoadedForTheNextClip() {
    if (!base::program_on_path("ffmpeg") || !base::program_on_path("ffprobe")) {
      // A missing tool fails the run in CI, so the check cannot vanish unnoticed there; elsewhere
      // it only skips.
      if (testsupport::in_ci()) QFAIL("ffmpeg and ffprobe are needed");
      QSKIP("ffmpeg and ffprobe are not installed");
    }
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("a.mov")), second = dir.filePath(QStringLiteral("b.mov")),
                  other = dir.filePath(QStringLiteral("c.mov"));
    QVERIFY(makeTaggedMovie(first, "Canon", "R5 C", 1200));
    QVERIFY(makeTaggedMovie(second, "Canon", "R5 C", 3200));
    QVERIFY(makeTaggedMovie(other, "ACME", "Cam", 100));

    Backend b;
    QSignalSpy detected(&b, &Backend::cameraDetected);
    b.setInputPath(first);
    // Counted with no event loop in between: setInputPath must finish the detection before it
    // returns.
    QCOMPARE(detected.count(), 1);
    QCOMPARE(b.cameraModel(), QStringLiteral("Canon R5 C"));
    QCOMPARE(b.detectedISO(), 1200);
    QCOMPARE(b.cameraProfileHint(), QStringLiteral("Canon R5 C @ ISO 1200 → sigma 2.6"));
    b.saveNoiseProfile();  // no valid profile: nothing
    // The settings key is built from the model with its spaces turned into underscores.
    QVERIFY(QSettings(QStringLiteral("Quenra"), QStringLiteral("Quenra")).value("noiseProfile_Canon_R5_C").isNull());
    // Restoring a session gives b a valid profile without measuring any footage.
    b.restoreSessionState({{QStringLiteral("noiseValid"), true},
                           {QStringLiteral("noiseBlackLevel"), 4000.0},
                           {QStringLiteral("noiseShotGain"), 90.0},
                           {QStringLiteral("noiseReadNoise"), 300.0},
                           {QStringLiteral("noiseSigma"), 2.5}});
    b.saveNoiseProfile();
    QCOMPARE(b.statusText(), QStringLiteral("Noise profile saved for Canon R5 C"));

    // A fresh Backend holds no profile in memory, so a valid one later in c can only come from the
    // settings.
    Backend c;
    c.setInputPath(other);  // no saved profile: nothing loaded
    QVERIFY(!c.noiseProfileValid());
    QCOMPARE(c.cameraProfileHint(), QString());
    c.setInputPath(second);
    QVERIFY(c.noiseProfileValid());
    QCOMPARE(c.noiseShotGain(), 90.0f);
    QCOMPARE(c.noiseSigma(), 2.5f);
    // The second clip was tagged ISO 3200, yet 1200 is reported: the profile is found by model
    // alone, and the ISO shown is the one it was saved with.
    QCOMPARE(c.statusText(), QStringLiteral("Loaded saved profile for Canon R5 C (ISO 1200)"));
    // A clip with no metadata keeps the profile in place.
    c.setInputPath(dir.filePath(QStringLiteral("missing.mov")));
    QVERIFY(c.cameraModel().isEmpty());
    QCOMPARE(c.detectedISO(), 0);
    QVERIFY(c.noiseProfileValid());
  }
};

int main(int argc, char** argv) {
  // Comes before the application object, because Qt reads its environment variables while that is
  // constructed.
  window::setStyleEnvironment();
  QGuiApplication app(argc, argv);
  CameraTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "camera_test.moc"
