// The per-user settings store: preferences read at construction, the onboarding flag and the
// training consent written when they change. Each access opens the store for one key.
#include <QSettings>

#include "app/backend.h"

QVariant Backend::readSetting(const QString& key, const QVariant& fallback) {
  return QSettings(QStringLiteral("Quenra"), QStringLiteral("Quenra")).value(key, fallback);
}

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

void Backend::writeSetting(const QString& key, const QVariant& value) {
  QSettings(QStringLiteral("Quenra"), QStringLiteral("Quenra")).setValue(key, value);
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
