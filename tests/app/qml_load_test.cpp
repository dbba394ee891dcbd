// The window's QML loads on the offscreen platform without a single warning, with the
// onboarding shown on a first launch only.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtTest>

#include "app/backend.h"
#include "app/window.h"
#include "tests/app/app_test_support.h"

namespace {

// At file scope because a Qt message handler is a plain function pointer and cannot capture; each
// row clears it before installing the handler.
QStringList messages;

void keepMessage(QtMsgType, const QMessageLogContext&, const QString& text) { messages << text; }

}  // namespace

class QmlLoadTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { apptest::isolateUserFolders(); }

  void loadsWithoutWarnings_data() {
    QTest::addColumn<bool>("firstLaunch");
    QTest::newRow("first launch") << true;
    QTest::newRow("later launch") << false;
  }
  void loadsWithoutWarnings() {
    QFETCH(bool, firstLaunch);
    // The flag outlives this temporary Backend, so the one built below starts as a later launch.
    // The "first launch" row has to run first: once the flag is stored, the onboarding stays
    // hidden.
    if (!firstLaunch) Backend().markOnboardingDone();
    messages.clear();
    // Installed before the backend and engine exist. The block below destroys both before the old
    // handler returns, so messages from construction and teardown count as well.
    const QtMessageHandler previous = qInstallMessageHandler(&keepMessage);
    {
      Backend backend;
      QQmlApplicationEngine engine;
      window::prepareEngine(engine, &backend, QStringLiteral(QUENRA_QML_DIR));
      QStringList warnings;
      // Connected before load(), otherwise warnings raised while main.qml is being loaded would be
      // missed.
      connect(&engine, &QQmlApplicationEngine::warnings, [&](const QList<QQmlError>& errors) {
        for (const auto& e : errors) warnings << e.toString();
      });
      engine.load(QUrl::fromLocalFile(QStringLiteral(QUENRA_QML_DIR "/main.qml")));
      QCOMPARE(engine.rootObjects().size(), 1);
      auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
      QVERIFY(window);
      QVERIFY(QTest::qWaitForWindowExposed(window));
      QTest::qWait(50);  // bindings that run after the first frame
      auto* onboarding = window->findChild<QObject*>(QStringLiteral("onboarding"));
      QVERIFY(onboarding);
      QCOMPARE(onboarding->property("visible").toBool(), firstLaunch);
      QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
      window->close();
      // Runs the event loop so that what close() queued is handled while the engine still lives.
      QTest::qWait(20);
    }
    qInstallMessageHandler(previous);
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));
  }
};

int main(int argc, char** argv) {
  window::setStyleEnvironment();
  QGuiApplication app(argc, argv);
  QmlLoadTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "qml_load_test.moc"
