// Sessions (the state map, files round trip, broken files), the undo stack, and presets (built-in
// names, export/import round trip, bad and out-of-range files).
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include "app/backend.h"
#include "app/window.h"
#include "tests/app/app_test_support.h"

namespace {

// A failed check here returns from this helper only. The test is marked as failed, but its caller
// carries on.
void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  QCOMPARE(f.write(bytes), bytes.size());
}

// A file that cannot be opened gives the same empty array as an empty file.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Each test builds its own Backend objects. Where a second one appears in a round trip, its values
// can only have come through the map or file under test, not from leftover state in the first.
class SessionPresetTest : public QObject {
  Q_OBJECT
  QTemporaryDir scratch_;
  QString clip_;

 private slots:
  void initTestCase() {
    apptest::isolateUserFolders();
    clip_ = apptest::makeClip(scratch_, apptest::smallClip());
    QVERIFY(!clip_.isEmpty());
  }
  // Qt Test calls this before each test function and each data row, after initTestCase has
  // isolated the folders. Session files of an earlier test would otherwise be counted by the next.
  // Only session files go: the notes.txt left by brokenSessionFilesAreSkipped stays, so a test
  // that lists the whole folder must come before it.
  void init() { Backend().deleteAllPersistedSessions(); }

  void sessionStateRoundTrip() {
    Backend a;
    a.setInputPath(clip_);
    a.setOutputPath(QStringLiteral("/out/x"));
    a.setStrength(0.8f);
    a.setWindowSize(7);
    a.setSpatialStrength(0.25f);
    a.setTfMode(3);
    a.setUseCNN(false);
    a.setPreset(QStringLiteral("Mine"));
    a.setPreviewFrameIndex(1);
    a.setUnsharpAmount(0.5f);  // not part of a session
    const QVariantMap state = a.saveSessionState();
    // An exact count: a key added to or dropped from the session state has to be reflected here.
    QCOMPARE(state.size(), 14);
    a.persistSession(QStringLiteral("s1"), state);
    // Compact JSON, no temporary file left.
    const QByteArray json = readFile(Backend::sessionsDir() + QStringLiteral("/s1.json"));
    QVERIFY(!json.contains('\n'));
    QCOMPARE(QDir(Backend::sessionsDir()).entryList(QDir::Files), QStringList({"s1.json"}));

    const QVariantList loaded = a.loadPersistedSessions();
    QCOMPARE(loaded.size(), 1);
    Backend b;
    apptest::SignalLog log(&b);
    b.restoreSessionState(loaded.first().toMap());
    QCOMPARE(b.inputPath(), clip_);
    QCOMPARE(b.outputPath(), QStringLiteral("/out/x"));
    QCOMPARE(b.strength(), 0.8f);
    QCOMPARE(b.windowSize(), 7);
    QCOMPARE(b.spatialStrength(), 0.25f);
    QCOMPARE(b.tfMode(), 3);
    QVERIFY(!b.useCNN());
    QCOMPARE(b.preset(), QStringLiteral("Mine"));
    QCOMPARE(b.previewFrameIndex(), 1);
    QCOMPARE(b.unsharpAmount(), 0.0f);
    // Only the last two signals are fixed. Those before them come from the restored values and
    // their order is left open.
    QCOMPARE(log.names.mid(log.names.size() - 2), QStringList({"previewChanged", "previewModeChanged"}));
    b.deletePersistedSession(QStringLiteral("s1"));
    QVERIFY(b.loadPersistedSessions().isEmpty());
  }

  void restoringAnEmptyOrNoiseOnlyMap() {
    Backend b;
    apptest::SignalLog log(&b);
    // Nothing to apply, yet the two preview signals are still sent.
    b.restoreSessionState({});
    QCOMPARE(log.names, QStringList({"previewChanged", "previewModeChanged"}));
    // The flag alone makes the profile valid. The missing numbers raise no error: sigma reads 0
    // and the strength keeps its default of 1.5.
    b.restoreSessionState({{QStringLiteral("noiseValid"), true}});
    QVERIFY(b.noiseProfileValid());
    QCOMPARE(b.noiseSigma(), 0.0f);
    QCOMPARE(b.strength(), 1.5f);
  }

  void brokenSessionFilesAreSkipped() {
    Backend b;
    // Keys that mean nothing to the backend survive, since loading returns the stored map as it
    // is. 1.25 is exact in binary, so the comparison needs no tolerance.
    b.persistSession(QStringLiteral("good"), {{QStringLiteral("strength"), 1.25}, {QStringLiteral("extra"), "kept"}});
    writeFile(Backend::sessionsDir() + QStringLiteral("/empty.json"), {});
    writeFile(Backend::sessionsDir() + QStringLiteral("/broken.json"), "{\"strength\": ");
    // Valid JSON under another suffix: neither loaded as a session nor deleted below. The empty
    // and broken .json files are deleted even though they cannot be loaded.
    writeFile(Backend::sessionsDir() + QStringLiteral("/notes.txt"), "{}");
    const QVariantList sessions = b.loadPersistedSessions();
    QCOMPARE(sessions.size(), 1);
    QCOMPARE(sessions.first().toMap(), QVariantMap({{"strength", 1.25}, {"extra", "kept"}}));
    b.deleteAllPersistedSessions();
    QCOMPARE(QDir(Backend::sessionsDir()).entryList(QDir::Files), QStringList({"notes.txt"}));
  }

  void undoStack() {
    Backend b;
    QVERIFY(!b.canUndo());
    QVERIFY(!b.canRedo());
    // 60 pushes keep the last 50; 49 undos reach the oldest, the 50th does nothing.
    for (int i = 1; i <= 60; ++i) {
      // Snapshots 11 to 60 remain after the loop, with 60 as the current one, so 49 undos step
      // from 60 down to 11.
      b.setStrength(float(i));
      b.pushUndo();
    }
    QVERIFY(b.canUndo());
    for (int i = 0; i < 49; ++i) b.undo();
    QCOMPARE(b.strength(), 11.0f);
    QVERIFY(!b.canUndo());
    // Created after the 49 working undos, so the count covers only the refused one.
    QSignalSpy undo(&b, &Backend::undoChanged);
    b.undo();
    QCOMPARE(undo.count(), 0);
    b.redo();
    QCOMPARE(b.strength(), 12.0f);

    // The same settings twice are one snapshot.
    Backend d;
    // One snapshot is the current state with nothing beneath it; canUndo needs a second, different
    // one.
    d.pushUndo();
    d.pushUndo();
    QVERIFY(!d.canUndo());

    // S1, S2, S3; undo twice; S4: the stack is S1, S4 and nothing to redo.
    Backend c;
    for (const float s : {1.0f, 2.0f, 3.0f}) {
      c.setStrength(s);
      c.pushUndo();
    }
    c.undo();
    c.undo();
    // The two undos went back to S1, so this push drops S2 and S3. The next undo therefore lands
    // on 1.0, not on 3.0 or 2.0.
    c.setStrength(4.0f);
    c.pushUndo();
    QVERIFY(!c.canRedo());
    c.undo();
    QCOMPARE(c.strength(), 1.0f);
    QVERIFY(!c.canUndo());
  }

  void undoAppliesEveryParameterAndIgnoresPushesWhileApplying() {
    Backend b;
    // Stores the defaults (strength 1.5, window 15, "Strong") as the snapshot to return to.
    // Without it the later push would be the only one and undo would have no target.
    b.pushUndo();
    b.setPreset(QStringLiteral("Light"));
    b.setInvertMask(true);
    b.setGrainAmount(0.3f);
    b.pushUndo();
    // The window's reaction to the signals pushes again: that must not grow the stack.
    connect(&b, &Backend::settingsChanged, &b, &Backend::pushUndo);
    QSignalSpy presets(&b, &Backend::presetChanged);
    b.undo();
    QCOMPARE(b.strength(), 1.5f);
    QCOMPARE(b.windowSize(), 15);
    QCOMPARE(b.preset(), QStringLiteral("Strong"));
    QVERIFY(!b.invertMask());
    QCOMPARE(b.grainAmount(), 0.0f);
    QCOMPARE(presets.count(), 1);
    // A push accepted while undo was applying would have discarded the redo entry, as a new push
    // does in undoStack.
    QVERIFY(b.canRedo());
    b.redo();
    QCOMPARE(b.preset(), QStringLiteral("Light"));
    QCOMPARE(b.grainAmount(), 0.3f);
  }

  void builtinPresets() {
    Backend b;
    apptest::SignalLog log(&b);
    b.setPreset(QStringLiteral("Standard"));
    QCOMPARE(b.strength(), 1.2f);
    QCOMPARE(b.windowSize(), 11);
    // Strength and window size both change, yet settingsChanged comes once, after presetChanged.
    QCOMPARE(log.names, QStringList({"presetChanged", "settingsChanged"}));
    // Names are matched by case: "Light" would have set the strength to 0.8, while "light" leaves
    // it at 1.2.
    b.setPreset(QStringLiteral("light"));  // not a built-in name: only the name changes
    QCOMPARE(b.strength(), 1.2f);
    QCOMPARE(b.preset(), QStringLiteral("light"));
    log.names.clear();
    b.setPreset(QStringLiteral("light"));
    QVERIFY(log.names.isEmpty());
  }

  void presetRoundTrip() {
    Backend a;
    // Gives strength 0.8 and window 7. The setters that follow change values on top of it and the
    // name stays "Light", so the file carries both the name and the edited values.
    a.setPreset(QStringLiteral("Light"));
    a.setSpatialStrength(0.35f);
    a.setTfMode(3);
    a.setUseCNN(false);
    a.setUnsharpAmount(0.7f);
    a.setGrainAmount(0.1f);
    a.setProtectSubjects(true);
    a.setOutputFormat(2);
    const QString path = scratch_.filePath(QStringLiteral("look.json"));
    // Export is given a file URL and the import below a plain path, so both forms are covered.
    QVERIFY(a.exportPreset(QUrl::fromLocalFile(path).toString()));
    QCOMPARE(a.statusText(), QStringLiteral("Preset exported: look.json"));
    const QByteArray json = readFile(path);
    // Preset files are indented, unlike the compact session files. The long number is 0.8f widened
    // to double; narrowing it on import gives exactly 0.8f again.
    QVERIFY(json.contains("\n    \"strength\": 0.800000011920929"));
    QVERIFY(!json.contains("noise"));  // no valid profile, no noise keys

    Backend b;
    // Gives b a valid profile before the import, to show that a preset without noise keys leaves
    // the existing profile alone.
    b.restoreSessionState({{QStringLiteral("noiseValid"), true}, {QStringLiteral("noiseBlackLevel"), 100.0}});
    QVERIFY(b.importPreset(path));
    QCOMPARE(b.statusText(), QStringLiteral("Preset imported: look.json"));
    QCOMPARE(b.preset(), QStringLiteral("Light"));
    QCOMPARE(b.strength(), 0.8f);
    QCOMPARE(b.windowSize(), 7);
    QCOMPARE(b.spatialStrength(), 0.35f);
    QCOMPARE(b.tfMode(), 3);
    QVERIFY(!b.useCNN());
    QCOMPARE(b.unsharpAmount(), 0.7f);
    QCOMPARE(b.grainAmount(), 0.1f);
    QVERIFY(b.protectSubjects());
    QCOMPARE(b.outputFormat(), 2);
    QCOMPARE(b.noiseBlackLevel(), 100.0f);  // untouched

    // With a valid profile the noise keys travel; sigma stays.
    b.restoreSessionState({{QStringLiteral("noiseValid"), true},
                           {QStringLiteral("noiseBlackLevel"), 6000.0},
                           {QStringLiteral("noiseShotGain"), 150.0},
                           {QStringLiteral("noiseReadNoise"), 500.0},
                           {QStringLiteral("noiseSigma"), 3.0}});
    // Overwrites the same file, now with b's noise profile.
    QVERIFY(b.exportPreset(path));
    Backend c;
    QVERIFY(c.importPreset(path));
    QVERIFY(c.noiseProfileValid());
    QCOMPARE(c.noiseShotGain(), 150.0f);
    // b had a sigma of 3, but c keeps its initial 0.
    QCOMPARE(c.noiseSigma(), 0.0f);
  }

  void badPresetFiles_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("ok");
    // Well-formed JSON that is not an object gets the same message as text that does not parse.
    QTest::newRow("array") << QByteArray("[1, 2]") << "Invalid preset file" << false;
    QTest::newRow("not json") << QByteArray("strength=2") << "Invalid preset file" << false;
    // The strength of 1 is acceptable by itself. Since the test sets 2.0 first and expects it
    // afterwards, one bad value must refuse the whole file, with nothing applied in part.
    QTest::newRow("window too large") << QByteArray(R"({"windowSize": 500, "strength": 1})")
                                      << "Preset refused: windowSize is out of range" << false;
    QTest::newRow("negative strength") << QByteArray(R"({"strength": -1})")
                                       << "Preset refused: strength is out of range" << false;
    // Types are not converted: tfMode 3 is accepted as a number elsewhere, but "3" as text is
    // refused with the out-of-range message.
    QTest::newRow("text for a number") << QByteArray(R"({"tfMode": "3"})") << "Preset refused: tfMode is out of range"
                                       << false;
    QTest::newRow("number for a flag") << QByteArray(R"({"useCNN": 7})") << "Preset refused: useCNN is out of range"
                                       << false;
    QTest::newRow("only a name") << QByteArray(R"({"name": "Renamed"})") << "Preset imported: bad.json" << true;
  }
  void badPresetFiles() {
    QFETCH(QByteArray, content);
    QFETCH(QString, status);
    QFETCH(bool, ok);
    const QString path = scratch_.filePath(QStringLiteral("bad.json"));
    writeFile(path, content);
    Backend b;
    // Differs from the default 1.5 and from the strengths in the files, so both a reset and a
    // partial import would show.
    b.setStrength(2.0f);
    QCOMPARE(b.importPreset(path), ok);
    QCOMPARE(b.statusText(), status);
    QCOMPARE(b.strength(), 2.0f);  // refused files change nothing; a name alone keeps the values
    QCOMPARE(b.windowSize(), 15);
    QCOMPARE(b.preset(), ok ? QStringLiteral("Renamed") : QStringLiteral("Strong"));
  }

  void presetFileFailures() {
    Backend b;
    // A file that cannot be opened has its own message, distinct from "Invalid preset file" for
    // one that is read but not understood.
    QVERIFY(!b.importPreset(QStringLiteral("/nonexistent/p.json")));
    QCOMPARE(b.statusText(), QStringLiteral("Failed to import preset"));
    // Export does not create missing folders; it returns false and sets the status text.
    QVERIFY(!b.exportPreset(QStringLiteral("/nonexistent/folder/p.json")));
    QCOMPARE(b.statusText(), QStringLiteral("Failed to export preset"));
  }
};

int main(int argc, char** argv) {
  window::setStyleEnvironment();
  QGuiApplication app(argc, argv);
  SessionPresetTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "session_preset_test.moc"
