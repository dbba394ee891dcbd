// The update check and the crash report: HTTPS requests to the vendor's server, whose base
// address is a setting ("updateServerUrl", or QUENRA_UPDATE_SERVER in the environment). Without
// an address nothing is sent. Certificates are verified as Qt does by default; no request body
// is ever written to a log.
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "app/backend.h"
#include "app/trace.h"

namespace {

constexpr qsizetype kCrashLogSendBytes = 50000;

}  // namespace

const QString Backend::kAppVersion = QStringLiteral("1.0.0");

QString Backend::platformName() {
#if defined(Q_OS_WIN)
  return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("macos");
#elif defined(Q_OS_LINUX)
  return QStringLiteral("linux");
#else
  return QSysInfo::kernelType();
#endif
}

QString Backend::serviceAddress(const char* settingKey, const char* environmentVariable) {
  QString address = qEnvironmentVariable(environmentVariable);
  if (address.isEmpty()) address = readSetting(QLatin1String(settingKey)).toString();
  while (address.endsWith(QLatin1Char('/'))) address.chop(1);
  // Only HTTPS: what goes out (the crash log, the training data) is the user's.
  return address.startsWith(QLatin1String("https://")) ? address : QString();
}

QString Backend::crashLogPath() { return userDataDir() + QStringLiteral("/crash_log.txt"); }

void Backend::checkForUpdates() {
  const QString base = serviceAddress("updateServerUrl", "QUENRA_UPDATE_SERVER");
  if (base.isEmpty()) {
    setStatus(QStringLiteral("Update check: no server address set"));
    return;
  }
  setStatus(QStringLiteral("Checking for updates..."));
  auto* manager = new QNetworkAccessManager(this);
  QNetworkRequest request(QUrl(base + QStringLiteral("/version.json")));
  request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Quenra/") + kAppVersion);
  QNetworkReply* reply = manager->get(request);
  connect(reply, &QNetworkReply::finished, this, [this, manager, reply] {
    reply->deleteLater();
    manager->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
      setStatus(QStringLiteral("Update check failed — check internet connection"));
      return;
    }
    const QJsonObject o = QJsonDocument::fromJson(reply->readAll()).object();
    const QString version = o.value(QStringLiteral("version")).toString();
    const QString url = o.value(QStringLiteral("url")).toString();
    if (version.isEmpty()) {
      setStatus(QStringLiteral("Update check failed — invalid response"));
      return;
    }
    // Compared as text, code unit by code unit, not by numeric version parts.
    if (kAppVersion < version) {
      setStatus(QStringLiteral("Update available: Quenra %1 (you have %2)").arg(version, kAppVersion));
      updateAvailable_ = true;
      updateVersion_ = version;
      updateUrl_ = url;
      emit updateAvailableChanged();
    } else {
      setStatus(QStringLiteral("Quenra %1 — up to date").arg(kAppVersion));
    }
  });
}

void Backend::uploadCrashLog() {
  QFile file(crashLogPath());
  if (!file.exists() || file.size() == 0 || !file.open(QIODevice::ReadOnly)) return;
  const QByteArray log = file.readAll();
  file.close();
  if (!trainingConsent_) {
    QFile::remove(crashLogPath());  // never sent without consent
    return;
  }
  const QString base = serviceAddress("updateServerUrl", "QUENRA_UPDATE_SERVER");
  if (base.isEmpty()) {
    setStatus(QStringLiteral("Crash report: no server address set"));
    return;
  }
  trace::write(QStringLiteral("Uploading crash log (%1 bytes)...\n").arg(log.size()).toUtf8().constData());
  const QJsonObject body{
      {QStringLiteral("platform"), platformName()},
      {QStringLiteral("version"), kAppVersion},
      {QStringLiteral("gpu"), gpuName()},
      {QStringLiteral("log"), QString::fromUtf8(log.left(kCrashLogSendBytes))},
      {QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))}};
  auto* manager = new QNetworkAccessManager(this);
  QNetworkRequest request(QUrl(base + QStringLiteral("/api/crash-report")));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Quenra/") + kAppVersion);
  QNetworkReply* reply = manager->post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
  connect(reply, &QNetworkReply::finished, this, [manager, reply] {
    reply->deleteLater();
    manager->deleteLater();
    if (reply->error() != QNetworkReply::NoError) return;  // kept for the next call
    QFile::remove(crashLogPath());
    trace::write("Crash log uploaded and removed\n");
  });
}
