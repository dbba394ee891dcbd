// The camera of the chosen clip: model and ISO from its metadata, the typical noise for that
// camera at that ISO from a built-in table, and noise profiles saved per camera model.
#include <iterator>

#include "app/backend.h"
#include "engine/engine.h"

namespace {

// Turns the clip's metadata into a noise hint and finds the noise profile stored for its camera.
// detectCamera, which setInputPath calls for each newly chosen clip, reads model and ISO, builds
// the hint from the table and then looks for a saved profile. saveNoiseProfile and
// loadSavedNoiseProfile share one key per model and the same field names, so a change to either
// must be made in both. The table feeds only the hint text; the values fillParams passes to the
// engine come from the noise members.
struct IsoSigma {
  int iso;
  float sigma;
};

// A row of the camera table: a lower-case key searched for in the lower-cased model.
struct CameraNoiseEntry {
  // Matching is done against the lower-cased model, so a key containing a capital letter could
  // never match.
  const char* key;
  const char* displayName;
  IsoSigma points[12];  // ascending ISO
  // Number of points in use. The rest of the array is zero-filled, and reading past count would
  // break the ascending order sigmaAt relies on.
  int count;
};

// Two table rows, one for each search key, copy these points one by one because an array member
// cannot be initialised from another array.
constexpr IsoSigma kNikonZ8[] = {{64, 0.5f},   {100, 0.7f},  {200, 0.9f},  {400, 1.3f},    {800, 2.2f},
                                 {1600, 3.5f}, {3200, 5.5f}, {6400, 8.0f}, {12800, 12.0f}, {25600, 18.0f}};

// Searched in order, the first match decides: "canon r5 c" stands before "canon r5".
constexpr CameraNoiseEntry kCameraTable[] = {
    {"nikon z6",
     "Nikon Z6/Z6II/Z6III",
     {{100, 0.8f},
      {200, 1.0f},
      {400, 1.5f},
      {800, 2.5f},
      {1600, 4.0f},
      {3200, 6.0f},
      {6400, 9.0f},
      {12800, 14.0f},
      {25600, 22.0f}},
     9},
    {"nikon z8",
     "Nikon Z8/Z9",
     {kNikonZ8[0], kNikonZ8[1], kNikonZ8[2], kNikonZ8[3], kNikonZ8[4], kNikonZ8[5], kNikonZ8[6], kNikonZ8[7],
      kNikonZ8[8], kNikonZ8[9]},
     10},
    {"nikon z9",
     "Nikon Z8/Z9",
     {kNikonZ8[0], kNikonZ8[1], kNikonZ8[2], kNikonZ8[3], kNikonZ8[4], kNikonZ8[5], kNikonZ8[6], kNikonZ8[7],
      kNikonZ8[8], kNikonZ8[9]},
     10},
    {"nikon z5",
     "Nikon Z5",
     {{100, 0.9f}, {400, 1.6f}, {800, 2.8f}, {1600, 4.5f}, {3200, 7.0f}, {6400, 10.0f}, {12800, 16.0f}},
     7},
    {"canon r5 c",
     "Canon R5 C",
     {{100, 0.6f}, {400, 1.2f}, {800, 2.0f}, {1600, 3.2f}, {3200, 5.0f}, {6400, 7.5f}, {12800, 11.0f}, {25600, 17.0f}},
     8},
    {"canon r5",
     "Canon R5",
     {{100, 0.7f}, {400, 1.3f}, {800, 2.2f}, {1600, 3.5f}, {3200, 5.5f}, {6400, 8.0f}, {12800, 12.0f}},
     7},
    {"canon r3",
     "Canon R3",
     {{100, 0.7f}, {400, 1.2f}, {800, 2.0f}, {1600, 3.0f}, {3200, 4.8f}, {6400, 7.0f}, {12800, 10.0f}, {25600, 15.0f}},
     8},
    {"panasonic",
     "Panasonic S1H/S5/GH6",
     {{100, 0.8f}, {400, 1.5f}, {800, 2.5f}, {1600, 4.0f}, {3200, 6.5f}, {6400, 9.5f}, {12800, 14.0f}},
     7},
    {"sony",
     "Sony A7S/FX3/FX6",
     {{100, 0.5f},
      {400, 0.9f},
      {800, 1.5f},
      {1600, 2.5f},
      {3200, 4.0f},
      {6400, 6.0f},
      {12800, 9.0f},
      {25600, 13.0f},
      {51200, 20.0f}},
     9},
    {"red",
     "RED Komodo/V-Raptor",
     {{250, 0.6f}, {800, 1.5f}, {1600, 2.8f}, {3200, 4.5f}, {6400, 7.0f}, {12800, 10.0f}},
     6},
};

// Piecewise-linear sigma at iso, held at the end points.
float sigmaAt(const CameraNoiseEntry& e, int iso) {
  const float v = float(iso);
  // An ISO at or below the first point takes that point's sigma, so an ISO of 0 also gives a
  // usable figure.
  if (v <= float(e.points[0].iso)) return e.points[0].sigma;
  if (v >= float(e.points[e.count - 1].iso)) return e.points[e.count - 1].sigma;
  for (int k = 0; k + 1 < e.count; ++k) {
    const float lo = float(e.points[k].iso), hi = float(e.points[k + 1].iso);
    // For the "sony" row at ISO 600 the segment is 400 to 800, the fraction is 200 / 400 = 0.5,
    // and sigma is 0.9 + 0.5 * (1.5 - 0.9) = 1.2. Strictly ascending points keep the divisor above
    // zero.
    if (lo <= v && v <= hi)
      return e.points[k].sigma + (v - lo) / (hi - lo) * (e.points[k + 1].sigma - e.points[k].sigma);
  }
  // With ascending points some segment above has already returned; this line gives the function a
  // value on every path.
  return e.points[e.count - 1].sigma;
}

QString profileKey(const QString& model) {
  QString key = model;
  // replace edits the string in place, hence the copy of the const model. "NIKON Z 8" becomes
  // "noiseProfile_NIKON_Z_8". Changing this format would orphan the profiles already stored.
  return QStringLiteral("noiseProfile_") + key.replace(QLatin1Char(' '), QLatin1Char('_'));
}

}  // namespace

QString Backend::cameraHint(const QString& model, int iso) {
  const QString lower = model.toLower();
  // The scan stops at the first key found in the name, so a more specific key must stand above a
  // shorter one that it contains. No match gives an empty hint.
  for (const CameraNoiseEntry& e : kCameraTable) {
    if (lower.contains(QLatin1String(e.key))) {
      return QStringLiteral("%1 @ ISO %2 \u2192 sigma %3")
          .arg(QLatin1String(e.displayName))
          .arg(iso)
          .arg(double(sigmaAt(e, iso)), 0, 'f', 1);
    }
  }
  return {};
}

void Backend::detectCamera() {
  if (inputPath_.isEmpty()) return;
  // The buffer starts zeroed, so if the probe writes nothing it reads as an empty model and the
  // save and load below do nothing.
  char camera[256] = {};
  int iso = 0;
  (void)probe_camera_metadata(inputPath_.toLocal8Bit().constData(), camera, int(sizeof camera), &iso);
  cameraModel_ = QString::fromUtf8(camera).trimmed();
  detectedISO_ = iso;
  cameraProfileHint_ = cameraHint(cameraModel_, detectedISO_);
  emit cameraDetected();
  // Comes last because it looks up the profile by cameraModel_, which must already be that of the
  // new clip.
  loadSavedNoiseProfile();
}

void Backend::saveNoiseProfile() {
  if (cameraModel_.isEmpty() || !noiseProfileValid_) return;
  // The key holds the model but not the ISO, so saving at another ISO replaces the earlier
  // profile. The ISO is stored along with it and shown when the profile is loaded.
  writeSetting(profileKey(cameraModel_), QVariantMap{{QStringLiteral("blackLevel"), noiseBlackLevel_},
                                                     {QStringLiteral("shotGain"), noiseShotGain_},
                                                     {QStringLiteral("readNoise"), noiseReadNoise_},
                                                     {QStringLiteral("sigma"), noiseSigma_},
                                                     {QStringLiteral("iso"), detectedISO_}});
  setStatus(QStringLiteral("Noise profile saved for %1").arg(cameraModel_));
}

void Backend::loadSavedNoiseProfile() {
  if (cameraModel_.isEmpty()) return;
  const QVariantMap saved = readSetting(profileKey(cameraModel_)).toMap();
  // A missing setting converts to an empty map, and the current noise members then stay as they
  // are.
  if (saved.isEmpty()) return;
  noiseBlackLevel_ = saved.value(QStringLiteral("blackLevel")).toFloat();
  noiseShotGain_ = saved.value(QStringLiteral("shotGain")).toFloat();
  noiseReadNoise_ = saved.value(QStringLiteral("readNoise")).toFloat();
  noiseSigma_ = saved.value(QStringLiteral("sigma")).toFloat();
  // From here on fillParams passes the loaded values to the engine, just as it would a freshly
  // measured profile.
  noiseProfileValid_ = true;
  emit noiseProfileChanged();
  setStatus(QStringLiteral("Loaded saved profile for %1 (ISO %2)")
                .arg(cameraModel_)
                .arg(saved.value(QStringLiteral("iso")).toInt()));
}
