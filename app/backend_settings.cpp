// The per-user settings store: preferences read at construction, the onboarding flag and the
// training consent written when they change. Each access opens the store for one key.
#include <QSettings>

#include "app/backend.h"

namespace {

QVariant readSetting(const char* key, const QVariant& fallback) {
  return QSettings(QStringLiteral("Quenra"), QStringLiteral("Quenra")).value(QLatin1String(key), fallback);
}

}  // namespace

void Backend::readSettings() {
  isFirstLaunch_ = !readSetting("onboardingShown", false).toBool();
  trainingConsent_ = readSetting("trainingDataConsent", false).toBool();
  defaultOutputDir_ = readSetting("defaultOutputDir", QString()).toString();
  autoRevealOutput_ = readSetting("autoRevealOutput", false).toBool();
  playSoundOnComplete_ = readSetting("playSoundOnComplete", true).toBool();
  showNotification_ = readSetting("showNotification", true).toBool();
  defaultWindowSize_ = readSetting("defaultWindowSize", 15).toInt();
  rememberSettings_ = readSetting("rememberSettings", true).toBool();
}

void Backend::writeSetting(const char* key, const QVariant& value) {
  QSettings(QStringLiteral("Quenra"), QStringLiteral("Quenra")).setValue(QLatin1String(key), value);
}

void Backend::markOnboardingDone() {
  writeSetting("onboardingShown", true);
  // No signal: the property is constant for the window's lifetime.
  isFirstLaunch_ = false;
}

void Backend::setTrainingConsent(bool v) {
  if (v == trainingConsent_) return;
  trainingConsent_ = v;
  writeSetting("trainingDataConsent", v);
  emit trainingConsentChanged();
}
