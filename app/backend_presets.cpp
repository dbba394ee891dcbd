// Presets: the three built-in ones chosen by name, and any state of the settings exported to a
// JSON file and imported again, so that users can exchange settings.
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUrl>
#include <cmath>

#include "app/backend.h"

namespace {

// Moves settings between the Backend members and a JSON object. exportPreset writes the members
// out; importPreset parses a file, has outOfRange check the whole object and only then assigns, so
// a refused file changes nothing. A key missing from the file leaves its member as it was, and an
// unknown key is ignored. The built-in presets are narrower: setPreset changes the strength and
// window size and leaves the other settings alone.
struct BuiltinPreset {
  const char* name;
  float strength;
  int windowSize;
};
// setPreset compares these names exactly, case included, and the motion hints mention them by
// name.
constexpr BuiltinPreset kBuiltinPresets[] = {{"Light", 0.8f, 7}, {"Standard", 1.2f, 11}, {"Strong", 1.5f, 15}};

// What an imported value may be: the ranges the window's controls and the engine accept.
struct PresetRange {
  const char* key;
  double low, high;
};
// Both bounds are inclusive: a strength of 4.0 passes, 4.01 is refused. Each number importPreset
// reads needs a row here, or it would be cast to its member unchecked.
constexpr PresetRange kPresetRanges[] = {
    {"strength", 0.0, 4.0},        {"windowSize", 1, 16},
    {"spatialStrength", 0.0, 2.0}, {"tfMode", 0, 3},
    {"unsharpAmount", 0.0, 2.0},   {"grainAmount", 0.0, 1.0},
    {"outputFormat", 0, 5},        {"noiseBlackLevel", 0, 65535},
    {"noiseShotGain", 0, 65535},   {"noiseReadNoise", 0, 65535},
};

// A "file:" URL as its local path; a plain path unchanged.
QString presetPath(const QString& path) {
  // toLocalFile is empty for anything but a file URL. C:/a.json parses with "c" as its scheme, so
  // it too falls through to the path as given.
  const QString local = QUrl(path).toLocalFile();
  return local.isEmpty() ? path : local;
}

// The first key whose value is not a number inside its range, or empty.
QString outOfRange(const QJsonObject& o) {
  for (const PresetRange& r : kPresetRanges) {
    const QString key = QLatin1String(r.key);
    if (!o.contains(key)) continue;
    const QJsonValue v = o.value(key);
    if (!v.isDouble() || !std::isfinite(v.toDouble()) || v.toDouble() < r.low || v.toDouble() > r.high) return key;
  }
  for (const char* key : {"useCNN", "protectSubjects", "invertMask"}) {
    // toBool reads a non-boolean as false, so without this test a value such as "yes" would
    // quietly switch the option off.
    if (o.contains(QLatin1String(key)) && !o.value(QLatin1String(key)).isBool()) return QLatin1String(key);
  }
  if (o.contains(QStringLiteral("name")) && !o.value(QStringLiteral("name")).isString()) return QStringLiteral("name");
  return {};
}

}  // namespace

void Backend::setPreset(const QString& name) {
  // Choosing the current name again does nothing, so a strength edited since then is kept.
  if (name == preset_) return;
  preset_ = name;
  // A name that matches no row is still stored as the current preset, with strength and window
  // size unchanged.
  for (const BuiltinPreset& p : kBuiltinPresets) {
    if (name == QLatin1String(p.name)) {
      strength_ = p.strength;
      windowSize_ = p.windowSize;
    }
  }
  emit presetChanged();
  emit settingsChanged();
}

bool Backend::exportPreset(const QString& path) {
  QJsonObject o{{QStringLiteral("version"), 1},
                {QStringLiteral("app"), QStringLiteral("Quenra")},
                {QStringLiteral("name"), preset_},
                {QStringLiteral("strength"), double(strength_)},
                {QStringLiteral("windowSize"), windowSize_},
                {QStringLiteral("spatialStrength"), double(spatialStrength_)},
                {QStringLiteral("tfMode"), tfMode_},
                {QStringLiteral("useCNN"), useCNN_},
                {QStringLiteral("unsharpAmount"), double(unsharpAmount_)},
                {QStringLiteral("grainAmount"), double(grainAmount_)},
                {QStringLiteral("protectSubjects"), protectSubjects_},
                {QStringLiteral("invertMask"), invertMask_},
                {QStringLiteral("outputFormat"), outputFormat_}};
  // The noise keys are written only for a valid profile, because importPreset takes the presence
  // of noiseBlackLevel as the sign that the file carries one. The sigma is not exported.
  if (noiseProfileValid_) {
    o.insert(QStringLiteral("noiseBlackLevel"), double(noiseBlackLevel_));
    o.insert(QStringLiteral("noiseShotGain"), double(noiseShotGain_));
    o.insert(QStringLiteral("noiseReadNoise"), double(noiseReadNoise_));
  }
  const QString local = presetPath(path);
  QSaveFile file(local);
  // QSaveFile writes to a temporary file and replaces the target in commit, so a failure at any of
  // these three steps leaves an existing preset file intact.
  if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(o).toJson(QJsonDocument::Indented)) < 0 ||
      !file.commit()) {
    setStatus(QStringLiteral("Failed to export preset"));
    return false;
  }
  setStatus(QStringLiteral("Preset exported: %1").arg(QFileInfo(local).fileName()));
  return true;
}

bool Backend::importPreset(const QString& path) {
  const QString local = presetPath(path);
  QFile file(local);
  if (!file.open(QIODevice::ReadOnly)) {
    setStatus(QStringLiteral("Failed to import preset"));
    return false;
  }
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
  // Text that fails to parse gives a null document, so this one test covers broken JSON, an empty
  // file and a top-level array.
  if (!doc.isObject()) {
    setStatus(QStringLiteral("Invalid preset file"));
    return false;
  }
  const QJsonObject o = doc.object();
  if (const QString bad = outOfRange(o); !bad.isEmpty()) {
    setStatus(QStringLiteral("Preset refused: %1 is out of range").arg(bad));
    return false;
  }
  // The unary plus turns the member into a plain value, so decltype names float or int and not a
  // reference. The cast truncates: a windowSize of 7.9 becomes 7.
  const auto number = [&](const char* key, auto& member) {
    if (o.contains(QLatin1String(key))) member = decltype(+member)(o.value(QLatin1String(key)).toDouble());
  };
  const auto flag = [&](const char* key, bool& member) {
    if (o.contains(QLatin1String(key))) member = o.value(QLatin1String(key)).toBool();
  };
  number("strength", strength_);
  number("windowSize", windowSize_);
  number("spatialStrength", spatialStrength_);
  number("tfMode", tfMode_);
  flag("useCNN", useCNN_);
  number("unsharpAmount", unsharpAmount_);
  number("grainAmount", grainAmount_);
  flag("protectSubjects", protectSubjects_);
  flag("invertMask", invertMask_);
  number("outputFormat", outputFormat_);
  if (o.contains(QStringLiteral("noiseBlackLevel"))) {
    noiseBlackLevel_ = float(o.value(QStringLiteral("noiseBlackLevel")).toDouble());
    noiseShotGain_ = float(o.value(QStringLiteral("noiseShotGain")).toDouble());
    noiseReadNoise_ = float(o.value(QStringLiteral("noiseReadNoise")).toDouble());
    noiseProfileValid_ = true;
    emit noiseProfileChanged();
  }
  if (o.contains(QStringLiteral("name"))) {
    // Assigned directly because setPreset would replace the strength and window size just imported
    // whenever the name is a built-in one.
    preset_ = o.value(QStringLiteral("name")).toString();
    emit presetChanged();
  }
  emit settingsChanged();
  setStatus(QStringLiteral("Preset imported: %1").arg(QFileInfo(local).fileName()));
  return true;
}
