// The update check, the crash report and the training upload against an HTTPS server on
// 127.0.0.1 that this test starts, with a certificate made here by openssl and trusted by this
// process only: exact requests, the version comparison, the three-step exchange and its
// failures, files kept or deleted, and no request to an untrusted or missing server.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QtTest>
#include <functional>

#include "app/backend.h"
#include "app/trace.h"
#include "app/window.h"
#include "base/process.h"
#include "tests/app/app_test_support.h"
#include "tests/support/peers.h"

namespace {

// One parsed request, kept after its connection is gone so that a test can check it later.
struct Request {
  QByteArray method, path, body;
  QMap<QByteArray, QByteArray> headers;  // names lower-cased
  // A body that is not a JSON object gives an empty object, so the checks on its keys then fail
  // instead of crashing.
  QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};
struct Response {
  int status = 200;
  QByteArray body;
};

// HTTP/1.1 over TLS on 127.0.0.1, one request per connection.
class HttpsServer : public QObject {
 public:
  // Called on the test's own thread from the event loop. A lambda that captures a slot's locals is
  // valid only while that slot runs, so each slot that expects an answer installs its own handler
  // first.
  std::function<Response(const Request&)> handler = [](const Request&) { return Response{}; };
  // In order of arrival, and only requests whose body has arrived in full.
  QList<Request> requests;

  // Returns false if a file cannot be read or the server cannot listen. No port is given, so the
  // system picks a free one, which base() then reports; call base() only after this.
  bool start(const QString& certFile, const QString& keyFile) {
    QFile cert(certFile), key(keyFile);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) return false;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(QSslCertificate(&cert));
    conf.setPrivateKey(QSslKey(&key, QSsl::Rsa));
    server_.setSslConfiguration(conf);
    // QSslServer queues a connection only once its TLS handshake is done. A client that rejects
    // the certificate therefore leaves no entry in requests. The loop empties the queue, since
    // several connections may be waiting.
    connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) serve(socket);
    });
    return server_.listen(QHostAddress::LocalHost);
  }
  QString base(const QString& path = {}) const {
    // The path is added after arg(), so percent escapes in it, such as %2B, are not taken for
    // placeholders.
    return QStringLiteral("https://127.0.0.1:%1").arg(server_.serverPort()) + path;
  }

 private:
  void serve(QTcpSocket* socket) {
    // Shared with the lambda below, so the collected bytes live as long as the socket's connection
    // to it.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      buffer->append(socket->readAll());
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      // A request may arrive in several pieces. Until the blank line that ends the headers is
      // there, wait for the next readyRead and parse from the start again.
      if (end < 0) return;
      Request r;
      // Splitting at the line feed leaves a carriage return on each line; the trimmed() calls
      // remove it.
      const QList<QByteArray> lines = buffer->left(end).split('\n');
      const QList<QByteArray> first = lines.first().trimmed().split(' ');
      r.method = first.value(0);
      r.path = first.value(1);
      for (const QByteArray& line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        // Only the first colon separates name from value, so a Host value keeps its port. Names
        // are lower-cased because HTTP treats them without regard to case.
        if (colon > 0) r.headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
      }
      const qsizetype length = r.headers.value("content-length", "0").toLongLong();
      // The 4 is the length of the blank-line marker. With headers ending at 100 and a length of
      // 20, the request is complete at 124 bytes.
      if (buffer->size() < end + 4 + length) return;
      r.body = buffer->mid(end + 4, length);
      // Recorded before the handler runs, so a refused request is counted too.
      requests << r;
      const Response answer = handler(r);
      // The exact length and the close header tell the client where the answer ends, and that the
      // next request needs a new connection.
      socket->write("HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                    answer.body);
      // Closes only after the pending bytes are written, so the answer is not cut off.
      socket->disconnectFromHost();
    });
    // Frees the socket, and with it the lambda and its buffer, once the connection has ended
    // rather than when the server is destroyed.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }
  QSslServer server_;
};

// A self-signed certificate for 127.0.0.1 in dir as NAME.crt and NAME.key.
bool makeCertificate(const QString& dir, const QString& name) {
  const std::string base = (dir + QLatin1Char('/') + name).toStdString();
  // -nodes leaves the key without a passphrase, so QSslKey can load it directly. The client
  // connects by IP address, so the certificate has to carry that address as an alternative name
  // for the host check to succeed.
  const auto r = base::run_process(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-out", base + ".crt",
       "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      60000);
  return r.exit_code == 0;
}

// Creates the missing folders first. QVERIFY and QCOMPARE return only from this helper: the test
// is marked as failed, but the calling slot carries on.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  QCOMPARE(f.write(bytes), bytes.size());
}

// Waits (bounded) for the status to leave the given texts.
bool statusLeaves(const Backend& b, const QStringList& texts) {
  // Returns false if the status is still one of the texts after 15 seconds. The wait runs the
  // event loop, which both the servers and the Backend need to make progress.
  return QTest::qWaitFor([&] { return !texts.contains(b.statusText()); }, 15000);
}

}  // namespace

// Qt Test runs the slots in the order they are declared, and the last one reads the trace written
// by those before it, so new slots that send data belong above it.
class NetworkTest : public QObject {
  Q_OBJECT
  QTemporaryDir certs_;
  // Both run alike, but only the certificate of server_ is added to the trusted ones.
  HttpsServer server_, untrusted_;

  // Points the program at the given addresses, where an empty text stands for none, and forgets
  // earlier requests so that a slot can count from zero. It also works on a Backend that already
  // exists, as the addresses are looked up at each call.
  void useServers(const QString& update, const QString& training) {
    qputenv("QUENRA_UPDATE_SERVER", update.toUtf8());
    qputenv("QUENRA_TRAINING_SERVICE", training.toUtf8());
    server_.requests.clear();
    untrusted_.requests.clear();
  }

 private slots:
  void initTestCase() {
    apptest::isolateUserFolders();
    if (!base::program_on_path("openssl")) {
      if (testsupport::in_ci()) QFAIL("openssl is needed for the test certificate");
      QSKIP("openssl is not installed");
    }
    QVERIFY(makeCertificate(certs_.path(), QStringLiteral("trusted")));
    QVERIFY(makeCertificate(certs_.path(), QStringLiteral("untrusted")));
    // Trusted by this process only.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(QSslCertificate::fromPath(certs_.filePath(QStringLiteral("trusted.crt"))));
    // Sets the default that later connections of this process start from, so it has to happen
    // before a Backend sends anything.
    QSslConfiguration::setDefaultConfiguration(conf);
    // Every line the window writes, Qt's and the engine's included, goes to a trace read at the end.
    QVERIFY(trace::open(certs_.filePath(QStringLiteral("trace.txt"))));
    trace::captureMessages();
    QVERIFY(server_.start(certs_.filePath("trusted.crt"), certs_.filePath("trusted.key")));
    QVERIFY(untrusted_.start(certs_.filePath("untrusted.crt"), certs_.filePath("untrusted.key")));
  }

  void updateCheck_data() {
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("status");
    const QString newer = QStringLiteral("Update available: Quenra %1 (you have 1.0.0)");
    const QString current = QStringLiteral("Quenra 1.0.0 — up to date");
    // These expectations agree with comparing versions as text, character by character:
    // "1.0.0-beta" is longer than "1.0.0" and so counts as newer, and "10.0.0" wins because '0'
    // sorts after '.'.
    for (const char* v : {"1.0.1", "2.0", "1.0.0-beta", "10.0.0", "1.0.10"})
      QTest::newRow(v) << 200 << ("{\"version\": \"" + QByteArray(v) + "\", \"url\": \"https://dl/q\"}")
                       << newer.arg(v);
    // "1.0" is a shorter prefix of "1.0.0" and "01.2.0" starts with a smaller character, so
    // neither is offered, although by numbers 1.2.0 would be newer.
    for (const char* v : {"1.0.0", "0.9.9", "1.0", "01.2.0"})
      QTest::newRow(v) << 200 << ("{\"version\": \"" + QByteArray(v) + "\"}") << current;
    QTest::newRow("no version") << 200 << QByteArray("{\"url\": \"https://dl/q\"}")
                                << "Update check failed — invalid response";
    QTest::newRow("version not text") << 200 << QByteArray("{\"version\": 2}")
                                      << "Update check failed — invalid response";
    QTest::newRow("not json") << 200 << QByteArray("<html>") << "Update check failed — invalid response";
    // The body names a newer version, but with status 500 it must not be read.
    QTest::newRow("server error") << 500 << QByteArray("{\"version\": \"9\"}")
                                  << "Update check failed — check internet connection";
  }
  void updateCheck() {
    QFETCH(int, httpStatus);
    QFETCH(QByteArray, body);
    QFETCH(QString, status);
    useServers(server_.base(), {});
    server_.handler = [&](const Request&) { return Response{httpStatus, body}; };
    Backend b;
    QSignalSpy available(&b, &Backend::updateAvailableChanged);
    b.checkForUpdates();
    // Set before the call returns; the answer is handled only once the event loop runs.
    QCOMPARE(b.statusText(), QStringLiteral("Checking for updates..."));
    QVERIFY(statusLeaves(b, {QStringLiteral("Checking for updates...")}));
    QCOMPARE(b.statusText(), status);
    QCOMPARE(server_.requests.size(), 1);
    const Request& r = server_.requests.first();
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.path, QByteArray("/version.json"));
    QCOMPARE(r.headers.value("user-agent"), QByteArray("Quenra/1.0.0"));
    const bool update = status.startsWith(QStringLiteral("Update available"));
    QCOMPARE(b.updateAvailable(), update);
    // The signal comes only with an update; an answer that changes nothing stays silent.
    QCOMPARE(available.count(), update ? 1 : 0);
    if (update) QCOMPARE(b.updateUrl(), QStringLiteral("https://dl/q"));
  }

  void noAddressOrAnUntrustedServerSendsNothing() {
    // This Backend is built before the addresses are set, so the slot also shows that they are
    // read at the time of the check.
    Backend b;
    useServers({}, {});
    b.checkForUpdates();
    QCOMPARE(b.statusText(), QStringLiteral("Update check: no server address set"));
    useServers(QStringLiteral("http://127.0.0.1:1"), {});  // not HTTPS: no address
    b.checkForUpdates();
    QCOMPARE(b.statusText(), QStringLiteral("Update check: no server address set"));
    useServers(untrusted_.base(), {});
    b.checkForUpdates();
    QVERIFY(statusLeaves(b, {QStringLiteral("Checking for updates...")}));
    // A rejected certificate ends in the same message as a server error.
    QCOMPARE(b.statusText(), QStringLiteral("Update check failed — check internet connection"));
    QVERIFY(untrusted_.requests.isEmpty());  // the handshake failed before any request
  }

  void crashReport() {
    // Longer than the 50000 characters that a report carries, so the cut is exercised. All
    // characters are alike, so the later check covers the length but not which end is kept.
    const QByteArray log(80000, 'L');
    Backend b;
    // Without consent: deleted, nothing sent.
    useServers(server_.base(), {});
    writeFile(Backend::crashLogPath(), log);
    b.setTrainingConsent(false);
    b.uploadCrashLog();
    // Checked without waiting: the file is removed within the call.
    QVERIFY(!QFile::exists(Backend::crashLogPath()));
    // With consent and a failing server: kept for the next call.
    b.setTrainingConsent(true);
    writeFile(Backend::crashLogPath(), log);
    server_.handler = [](const Request&) { return Response{503, {}}; };
    b.uploadCrashLog();
    // This shows only that the request reached the server. The reply may still be on its way, and
    // the file would exist either way, so the next wait is needed before checking that it was
    // kept.
    QVERIFY(QTest::qWaitFor([&] { return server_.requests.size() == 1; }, 15000));
    // The reply handled: its manager is gone.
    QVERIFY(QTest::qWaitFor([&] { return b.findChildren<QNetworkAccessManager*>().isEmpty(); }, 15000));
    QVERIFY(QFile::exists(Backend::crashLogPath()));
    // Then sent and deleted.
    server_.handler = [](const Request&) { return Response{200, "ignored"}; };
    b.uploadCrashLog();
    QVERIFY(QTest::qWaitFor([&] { return !QFile::exists(Backend::crashLogPath()); }, 15000));
    // Refers to an element of the list, so it must not be used after the next useServers call,
    // which clears it.
    const Request& r = server_.requests.last();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.path, QByteArray("/api/crash-report"));
    QCOMPARE(r.headers.value("content-type"), QByteArray("application/json"));
    QCOMPARE(r.headers.value("user-agent"), QByteArray("Quenra/1.0.0"));
    // The JSON is sent in compact form, without line breaks.
    QVERIFY(!r.body.contains('\n'));
    const QJsonObject o = r.json();
    // QJsonObject returns its keys sorted, so this is the full set and not the order of sending.
    QCOMPARE(o.keys(), QStringList({"gpu", "log", "platform", "timestamp", "version"}));
    QCOMPARE(o["platform"].toString(), QStringLiteral("linux"));
    QCOMPARE(o["version"].toString(), QStringLiteral("1.0.0"));
    QCOMPARE(o["gpu"].toString(), b.gpuName());
    QCOMPARE(o["log"].toString(), QString(50000, QLatin1Char('L')));
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"))
                .match(o["timestamp"].toString())
                .hasMatch());
    // No address: said so, nothing sent, the log kept.
    useServers({}, {});
    writeFile(Backend::crashLogPath(), "x");
    b.uploadCrashLog();
    QCOMPARE(b.statusText(), QStringLiteral("Crash report: no server address set"));
    QVERIFY(QFile::exists(Backend::crashLogPath()));
    // Leaves no crash log behind for the slots that follow.
    QFile::remove(Backend::crashLogPath());
  }

  // Goes through the states in the order they are reported: no folder, a folder without a file
  // named batch_..., and then a batch without a service address.
  void trainingUploadFolderStates() {
    Backend b;
    QDir(Backend::trainingDataDir()).removeRecursively();
    b.uploadPendingTrainingData();
    QCOMPARE(b.statusText(), QStringLiteral("No training data to upload"));
    QDir().mkpath(Backend::trainingDataDir());
    writeFile(Backend::trainingDataDir() + QStringLiteral("/other.qnpatch"), "x");
    b.uploadPendingTrainingData();
    QCOMPARE(b.statusText(), QStringLiteral("No pending training batches"));
    writeFile(Backend::trainingDataDir() + QStringLiteral("/batch_1.qnpatch"), "x");
    useServers({}, {});
    b.uploadPendingTrainingData();
    QCOMPARE(b.statusText(), QStringLiteral("Training upload: no service address set"));
  }

  void trainingUploadThreeSteps() {
    // Removes batches left by earlier slots, since the counts below depend on exactly three.
    QDir(Backend::trainingDataDir()).removeRecursively();
    for (const char* name : {"batch_a.qnpatch", "batch_b.qnpatch", "batch_c.qnpatch"})
      writeFile(Backend::trainingDataDir() + QLatin1Char('/') + QLatin1String(name), QByteArray("patch ") + name);
    useServers(server_.base(), server_.base(QStringLiteral("/v1/training")));
    // The query holds an escaped plus sign. Decoding and encoding the address again could change
    // it and break a signed address, so the PUT below has to arrive with the same characters.
    const QString put = server_.base(QStringLiteral("/bucket/b1?sig=x%2By"));
    server_.handler = [&](const Request& r) {
      // The first step gets the upload address and the batch id; the PUT and the final POST need
      // only a 200 with an empty body.
      if (r.path.endsWith("/upload-request"))
        return Response{200, QJsonDocument(QJsonObject{{"presigned_url", put}, {"batch_id", "B-7"}}).toJson()};
      return Response{200, {}};
    };
    Backend b;
    QStringList texts;
    connect(&b, &Backend::statusChanged, this, [&] { texts << b.statusText(); });
    b.uploadPendingTrainingData();
    // The second text comes after the last reply, so by then all three requests are in and the
    // file has been dealt with.
    QVERIFY(QTest::qWaitFor([&] { return texts.size() == 2; }, 15000));
    QCOMPARE(texts, QStringList({"Uploading 3 training batch(es)...", "Training batch uploaded successfully"}));
    // One call sends one batch, although the status text counts all three as waiting.
    QCOMPARE(QDir(Backend::trainingDataDir()).entryList(QDir::Files).size(), 2);
    QCOMPARE(server_.requests.size(), 3);
    const Request &ask = server_.requests[0], &sent = server_.requests[1], &done = server_.requests[2];
    QCOMPARE(ask.method + ' ' + ask.path, QByteArray("POST /v1/training/upload-request"));
    QCOMPARE(ask.headers.value("content-type"), QByteArray("application/json"));
    QVERIFY(!ask.headers.value("user-agent").startsWith("Quenra"));
    // Which batch goes first is left open, so its name is taken from the request.
    const QString file = ask.json()["filename"].toString();
    QVERIFY(file.startsWith(QStringLiteral("batch_")));
    // writeFile stored "patch " plus the file name: 6 + 15 = 21 bytes for batch_a.qnpatch.
    QCOMPARE(ask.json()["batch_size"].toInt(), 6 + int(file.size()));
    QCOMPARE(ask.json()["app_version"].toString(), QStringLiteral("1.0.0"));
    const QString device = ask.json()["device_id"].toString();
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"))
                .match(device)
                .hasMatch());
    QCOMPARE(sent.method + ' ' + sent.path, QByteArray("PUT /bucket/b1?sig=x%2By"));
    QCOMPARE(sent.headers.value("content-type"), QByteArray("application/octet-stream"));
    // The raw file bytes, with no form or JSON around them.
    QCOMPARE(sent.body, "patch " + file.toUtf8());
    QCOMPARE(done.method + ' ' + done.path, QByteArray("POST /v1/training/upload-complete"));
    QCOMPARE(done.body, QByteArray("{\"batch_id\":\"B-7\"}"));
    QVERIFY(!QFile::exists(Backend::trainingDataDir() + QLatin1Char('/') + file));

    // The same device id from another Backend of this installation.
    Backend again;
    again.uploadPendingTrainingData();
    // Three more requests follow the first three, so the new first step is at index 3.
    QVERIFY(QTest::qWaitFor([&] { return server_.requests.size() == 6; }, 15000));
    QCOMPARE(server_.requests[3].json()["device_id"].toString(), device);
    // The last request counts as received before its reply is handled, so the deletion needs a
    // wait of its own. It also keeps the handler's captured locals alive until the exchange is
    // over.
    QVERIFY(
        QTest::qWaitFor([&] { return QDir(Backend::trainingDataDir()).entryList(QDir::Files).size() == 1; }, 15000));
  }

  void trainingUploadFailuresKeepTheBatch_data() {
    QTest::addColumn<int>("askStatus");
    QTest::addColumn<QByteArray>("askBody");
    QTest::addColumn<int>("putStatus");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("requests");
    // PUT_URL is replaced with the server's real address, whose port is chosen at run time.
    const QByteArray good = "{\"presigned_url\": \"PUT_URL\", \"batch_id\": \"B\"}";
    // The status column holds only the start of the message, because network error text follows
    // the dash. The requests column tells how far the exchange gets: 1 stops after the first
    // answer, 2 after the PUT.
    QTest::newRow("request refused") << 500 << good << 200 << "Training upload: request failed — " << 1;
    QTest::newRow("no batch_id") << 200 << QByteArray("{\"presigned_url\": \"PUT_URL\"}") << 200
                                 << "Training upload: invalid server response" << 1;
    // The answer is well formed, but its plain http address must be refused before any bytes are
    // sent.
    QTest::newRow("upload address not https")
        << 200 << QByteArray("{\"presigned_url\": \"http://127.0.0.1:1/x\", \"batch_id\": \"B\"}") << 200
        << "Training upload: invalid server response" << 1;
    QTest::newRow("PUT refused") << 200 << good << 403 << "Training upload: PUT failed — " << 2;
  }
  void trainingUploadFailuresKeepTheBatch() {
    QFETCH(int, askStatus);
    QFETCH(QByteArray, askBody);
    QFETCH(int, putStatus);
    QFETCH(QString, status);
    QFETCH(int, requests);
    QDir(Backend::trainingDataDir()).removeRecursively();
    const QString batch = Backend::trainingDataDir() + QStringLiteral("/batch_1.qnpatch");
    writeFile(batch, "bytes");
    useServers(server_.base(), server_.base(QStringLiteral("/v1/training")));
    askBody.replace("PUT_URL", server_.base(QStringLiteral("/put")).toUtf8());
    server_.handler = [&](const Request& r) {
      // Only the PUT has its own status. No row expects a third request, so the completion step
      // needs no answer here.
      return r.method == "PUT" ? Response{putStatus, {}} : Response{askStatus, askBody};
    };
    Backend b;
    b.uploadPendingTrainingData();
    QVERIFY(statusLeaves(b, {QStringLiteral("Uploading 1 training batch(es)...")}));
    QVERIFY2(b.statusText().startsWith(status), qPrintable(b.statusText()));
    // A failed step must end the exchange: after a refused PUT the batch is not reported as
    // complete.
    QCOMPARE(server_.requests.size(), requests);
    QVERIFY(QFile::exists(batch));
  }

  // No line shows a request body: the crash log's text, a batch's bytes, the device id.
  void noRequestBodyInTheTrace() {
    QFile file(trace::path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // These two lines come from crashReport, so this slot depends on that one having run. They
    // also prove that the trace did record the uploads; otherwise the absence checks below would
    // pass on an empty file.
    QVERIFY(text.contains("Uploading crash log (80000 bytes)...\n"));
    QVERIFY(text.contains("Crash log uploaded and removed\n"));
    // Each text would appear if a body were logged: a run of the crash log's letters, the start of
    // a batch, and key names from the two JSON requests.
    for (const QByteArray& secret :
         {QByteArray("LLLLLLLL"), QByteArray("patch batch_"), QByteArray("device_id"), QByteArray("\"log\"")})
      QVERIFY2(!text.contains(secret), secret.constData());
  }
};

int main(int argc, char** argv) {
  // Kept ahead of the application object, since Qt picks up its environment settings during
  // construction.
  window::setStyleEnvironment();
  QGuiApplication app(argc, argv);
  NetworkTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "network_test.moc"
