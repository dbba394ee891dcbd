// Sessions (the clip, output and main settings as a map the window keeps, and as JSON files in
// the per-user data folder) and the undo stack of parameter snapshots.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include <cstdlib>

#include "app/backend.h"

namespace {

// Settings leave and re-enter Backend as two kinds of map. The session map adds the paths, the
// frame index and the noise profile, and is stored as one JSON file per session id; the undo
// snapshot holds processing settings alone and lives in undoStack_. undoIndex_ marks the snapshot
// now in force: undo and redo step it and apply what they land on, and pushUndo discards whatever
// lies beyond it. While a snapshot is applied, restoringUndo_ keeps pushUndo from recording it as
// a new edit.
constexpr qsizetype kUndoDepth = 50;

QString sessionFile(const QString& sessionId) {
  // Saving and deleting both build the name here, so one id always means one file. The listing
  // functions find sessions by this .json ending.
  return Backend::sessionsDir() + QLatin1Char('/') + sessionId + QStringLiteral(".json");
}

}  // namespace

QString Backend::userDataDir() {
  // Named here rather than taken from the application's names, which the tests do not set.
  const QString dir =
      QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Quenra/Quenra");
  // Creates missing parents and succeeds if the folder exists, so callers can open files in it
  // straight away.
  QDir().mkpath(dir);
  return dir;
}

QString Backend::sessionsDir() {
  const QString dir = userDataDir() + QStringLiteral("/Sessions");
  QDir().mkpath(dir);
  return dir;
}

QVariantMap Backend::saveSessionState() const {
  // Sharpening, grain, the mask flags and the output format are not part of a session, and
  // restoreSessionState does not set them.
  return {{QStringLiteral("inputPath"), inputPath_},
          {QStringLiteral("outputPath"), outputPath_},
          {QStringLiteral("strength"), double(strength_)},
          {QStringLiteral("windowSize"), windowSize_},
          {QStringLiteral("spatialStrength"), double(spatialStrength_)},
          {QStringLiteral("tfMode"), tfMode_},
          {QStringLiteral("useCNN"), useCNN_},
          {QStringLiteral("preset"), preset_},
          {QStringLiteral("previewFrameIndex"), previewFrameIndex_},
          {QStringLiteral("noiseValid"), noiseProfileValid_},
          {QStringLiteral("noiseBlackLevel"), double(noiseBlackLevel_)},
          {QStringLiteral("noiseShotGain"), double(noiseShotGain_)},
          {QStringLiteral("noiseReadNoise"), double(noiseReadNoise_)},
          {QStringLiteral("noiseSigma"), double(noiseSigma_)}};
}

void Backend::restoreSessionState(const QVariantMap& state) {
  // Each key is optional: a map without it leaves that member at its present value.
  const auto has = [&](const char* key) { return state.contains(QLatin1String(key)); };
  const auto value = [&](const char* key) { return state.value(QLatin1String(key)); };
  if (has("inputPath")) setInputPath(value("inputPath").toString());
  if (has("outputPath")) setOutputPath(value("outputPath").toString());
  if (has("strength")) {
    strength_ = value("strength").toFloat();
    emit settingsChanged();
  }
  if (has("windowSize")) {
    windowSize_ = value("windowSize").toInt();
    emit settingsChanged();
  }
  if (has("spatialStrength")) spatialStrength_ = value("spatialStrength").toFloat();
  if (has("tfMode")) tfMode_ = value("tfMode").toInt();
  if (has("useCNN")) {
    useCNN_ = value("useCNN").toBool();
    emit settingsChanged();
  }
  if (has("preset")) {
    // Set directly, since going through setPreset would overwrite the strength and window size
    // restored above with the built-in ones.
    preset_ = value("preset").toString();
    emit presetChanged();
  }
  if (has("previewFrameIndex")) {
    previewFrameIndex_ = value("previewFrameIndex").toInt();
    emit previewFrameChanged();
  }
  // One key stands for the whole group, because saveSessionState writes all five noise values
  // together, valid or not.
  if (has("noiseValid")) {
    noiseProfileValid_ = value("noiseValid").toBool();
    noiseBlackLevel_ = value("noiseBlackLevel").toFloat();
    noiseShotGain_ = value("noiseShotGain").toFloat();
    noiseReadNoise_ = value("noiseReadNoise").toFloat();
    noiseSigma_ = value("noiseSigma").toFloat();
    emit noiseProfileChanged();
  }
  // The images and the raw frame belong to the clip shown before, so they are dropped until a new
  // preview is loaded.
  beforeImage_ = QImage();
  afterImage_ = QImage();
  showDenoised_ = false;
  std::free(rawFrame_);
  // Must be null after the free: readPreviewFrame frees this pointer again when the next frame
  // arrives, and profileNoise takes null to mean that there is nothing to measure.
  rawFrame_ = nullptr;
  rawWidth_ = rawHeight_ = 0;
  emit previewChanged();
  emit previewModeChanged();
}

void Backend::persistSession(const QString& sessionId, const QVariantMap& state) {
  // The old session file is replaced only by a successful commit. A failure is silent and leaves
  // the last saved state on disk.
  QSaveFile file(sessionFile(sessionId));
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(QJsonDocument(QJsonObject::fromVariantMap(state)).toJson(QJsonDocument::Compact));
  (void)file.commit();
}

void Backend::deletePersistedSession(const QString& sessionId) { QFile::remove(sessionFile(sessionId)); }

QVariantList Backend::loadPersistedSessions() const {
  QVariantList sessions;
  const QDir dir(sessionsDir());
  // Unsorted, so the sessions come back in no dependable order.
  for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Unsorted)) {
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::ReadOnly)) continue;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    // A file that cannot be opened or parsed is skipped, so one damaged session does not hide the
    // others.
    if (error.error == QJsonParseError::NoError && !doc.isNull()) sessions.append(doc.toVariant());
  }
  return sessions;
}

void Backend::deleteAllPersistedSessions() {
  const QDir dir(sessionsDir());
  // Removes the session files alone; the folder and anything else in it stay.
  for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files)) QFile::remove(dir.filePath(name));
}

// ---- undo ----

QVariantMap Backend::paramsSnapshot() const {
  // The paths, the frame index, the noise profile and the output format are not covered, so undo
  // leaves them alone.
  return {{QStringLiteral("strength"), strength_},
          {QStringLiteral("windowSize"), windowSize_},
          {QStringLiteral("spatialStrength"), spatialStrength_},
          {QStringLiteral("tfMode"), tfMode_},
          {QStringLiteral("useCNN"), useCNN_},
          {QStringLiteral("unsharpAmount"), unsharpAmount_},
          {QStringLiteral("grainAmount"), grainAmount_},
          {QStringLiteral("protectSubjects"), protectSubjects_},
          {QStringLiteral("invertMask"), invertMask_},
          {QStringLiteral("preset"), preset_}};
}

void Backend::applyParamsSnapshot(const QVariantMap& s) {
  // Raised before the signals below, so a handler that calls pushUndo while they are emitted adds
  // nothing and the redo entries survive.
  restoringUndo_ = true;
  strength_ = s.value(QStringLiteral("strength")).toFloat();
  windowSize_ = s.value(QStringLiteral("windowSize")).toInt();
  spatialStrength_ = s.value(QStringLiteral("spatialStrength")).toFloat();
  tfMode_ = s.value(QStringLiteral("tfMode")).toInt();
  useCNN_ = s.value(QStringLiteral("useCNN")).toBool();
  unsharpAmount_ = s.value(QStringLiteral("unsharpAmount")).toFloat();
  grainAmount_ = s.value(QStringLiteral("grainAmount")).toFloat();
  protectSubjects_ = s.value(QStringLiteral("protectSubjects")).toBool();
  invertMask_ = s.value(QStringLiteral("invertMask")).toBool();
  preset_ = s.value(QStringLiteral("preset")).toString();
  emit settingsChanged();
  emit presetChanged();
  restoringUndo_ = false;
}

void Backend::pushUndo() {
  if (restoringUndo_) return;
  const QVariantMap snapshot = paramsSnapshot();
  // A snapshot equal to the one in force adds no step, so repeated calls without a change cost no
  // undo depth.
  if (undoIndex_ >= 0 && undoStack_[undoIndex_] == snapshot) return;
  while (undoStack_.size() > undoIndex_ + 1) undoStack_.removeLast();
  // The loop above has cut the redo entries: with five snapshots and index 2, entries 3 and 4 go
  // and the new one becomes entry 3.
  undoStack_.append(snapshot);
  // At 51 entries the oldest goes, leaving 50 with the index at 49, which allows 49 steps back.
  if (undoStack_.size() > kUndoDepth) undoStack_.removeFirst();
  undoIndex_ = int(undoStack_.size()) - 1;
  emit undoChanged();
}

void Backend::undo() {
  // Entry 0 is the oldest state kept, so there is nothing before it to return to.
  if (undoIndex_ <= 0) return;
  // The index moves before the snapshot is applied, so a later pushUndo compares the restored
  // settings with their own entry and finds them equal.
  --undoIndex_;
  applyParamsSnapshot(undoStack_[undoIndex_]);
  emit undoChanged();
}

void Backend::redo() {
  // The last entry is the newest state. An empty stack with index -1 also stops here, as -1 >= -1.
  if (undoIndex_ >= undoStack_.size() - 1) return;
  ++undoIndex_;
  applyParamsSnapshot(undoStack_[undoIndex_]);
  emit undoChanged();
}
