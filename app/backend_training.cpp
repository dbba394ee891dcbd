// Training batches sent to the vendor's training-data service in three steps (ask for an upload
// address, put the file there, confirm), one batch per call; a batch leaves the folder only
// after the last step. The service's base address is a setting ("trainingServiceUrl", or
// QUENRA_TRAINING_SERVICE in the environment); without one nothing is sent.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUuid>

#include "app/backend.h"

QString Backend::trainingDataDir() { return userDataDir() + QStringLiteral("/training_data"); }

// The function returns once the first request is posted. The later steps run as nested handlers on
// the event loop: the upload starts only after a usable answer to the first request, the
// confirmation only after the upload finished without an error. If either of these fails, the
// batch file stays where it is and a later call can try it again.
void Backend::uploadPendingTrainingData() {
  const QDir dir(trainingDataDir());
  if (!dir.exists()) {
    setStatus(QStringLiteral("No training data to upload"));
    return;
  }
  // Unsorted means the first entry is whichever one the directory listing gives, not the oldest.
  // With three batches waiting, one is taken by this call and the other two need further calls.
  const QStringList batches = dir.entryList({QStringLiteral("batch_*.qnpatch")}, QDir::Files, QDir::Unsorted);
  if (batches.isEmpty()) {
    setStatus(QStringLiteral("No pending training batches"));
    return;
  }
  // An empty result also covers an address that is configured but does not begin with https.
  // Trailing slashes are already cut off, so the paths appended below join with exactly one.
  const QString base = serviceAddress("trainingServiceUrl", "QUENRA_TRAINING_SERVICE");
  if (base.isEmpty()) {
    setStatus(QStringLiteral("Training upload: no service address set"));
    return;
  }
  setStatus(QStringLiteral("Uploading %1 training batch(es)...").arg(batches.size()));
  // The identifier is random, made the first time a call gets this far, and stored so that later
  // uploads carry the same one.
  QString deviceId = readSetting(QStringLiteral("trainingDeviceID")).toString();
  if (deviceId.isEmpty()) {
    deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    writeSetting(QStringLiteral("trainingDeviceID"), deviceId);
  }
  const QString name = batches.first(), path = dir.filePath(name);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    setStatus(QStringLiteral("Cannot read batch file"));
    return;
  }
  // The handlers run long after this function's locals are gone, so the content is held in memory
  // and captured by value. QByteArray shares its data, which keeps that capture cheap.
  const QByteArray bytes = file.readAll();
  file.close();

  // The manager must outlive all three requests. Its parent is the fallback owner; each path that
  // ends the sequence schedules its deletion.
  auto* manager = new QNetworkAccessManager(this);
  QNetworkRequest ask(QUrl(base + QStringLiteral("/upload-request")));
  ask.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  const QJsonObject askBody{{QStringLiteral("batch_size"), double(bytes.size())},
                            {QStringLiteral("filename"), name},
                            {QStringLiteral("device_id"), deviceId},
                            {QStringLiteral("app_version"), kAppVersion}};
  QNetworkReply* first = manager->post(ask, QJsonDocument(askBody).toJson(QJsonDocument::Compact));
  // Passing this as the context object drops the connection when the Backend is destroyed, so the
  // handler cannot run on a dead one.
  connect(first, &QNetworkReply::finished, this, [this, manager, first, bytes, base, path] {
    // Deletion is deferred because the reply is still emitting the signal that called this
    // handler.
    first->deleteLater();
    if (first->error() != QNetworkReply::NoError) {
      setStatus(QStringLiteral("Training upload: request failed — ") + first->errorString());
      manager->deleteLater();
      return;
    }
    // Malformed JSON gives a null document and from it an empty object, so both strings come out
    // empty and the check below rejects the answer.
    const QJsonObject o = QJsonDocument::fromJson(first->readAll()).object();
    const QString target = o.value(QStringLiteral("presigned_url")).toString();
    const QString batchId = o.value(QStringLiteral("batch_id")).toString();
    // The batch goes only over HTTPS, wherever the service points it.
    if (target.isEmpty() || batchId.isEmpty() || !target.startsWith(QLatin1String("https://"))) {
      setStatus(QStringLiteral("Training upload: invalid server response"));
      manager->deleteLater();
      return;
    }
    // The braces matter: with parentheses this line would declare a function named put that takes
    // a QUrl.
    QNetworkRequest put{QUrl(target)};
    put.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    QNetworkReply* second = manager->put(put, bytes);
    connect(second, &QNetworkReply::finished, this, [this, manager, second, base, path, batchId] {
      second->deleteLater();
      if (second->error() != QNetworkReply::NoError) {
        setStatus(QStringLiteral("Training upload: PUT failed — ") + second->errorString());
        manager->deleteLater();
        return;
      }
      // The confirmation goes back to the service's own base address, not to the upload target;
      // the batch id ties it to the first answer.
      QNetworkRequest done(QUrl(base + QStringLiteral("/upload-complete")));
      done.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
      QNetworkReply* third = manager->post(
          done, QJsonDocument(QJsonObject{{QStringLiteral("batch_id"), batchId}}).toJson(QJsonDocument::Compact));
      connect(third, &QNetworkReply::finished, this, [this, manager, third, path] {
        third->deleteLater();
        manager->deleteLater();
        QFile::remove(path);
        setStatus(QStringLiteral("Training batch uploaded successfully"));
      });
    });
  });
}
