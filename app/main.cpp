// quenra: the desktop window.
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QStandardPaths>
#include <QUrl>

#include "app/backend.h"
#include "app/trace.h"
#include "app/window.h"

int main(int argc, char* argv[]) {
  window::setStyleEnvironment();
  // The names address the settings store and the per-user data folder; they can be set before
  // the application object, so the trace begins before it.
  QGuiApplication::setApplicationName(QStringLiteral("Quenra"));
  QGuiApplication::setOrganizationName(QStringLiteral("Quenra"));
  // The per-user data folder: an installed program's own folder is not writable.
  (void)trace::open(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                    QStringLiteral("/qn_debug.txt"));
  trace::captureMessages();
  trace::write("QN_DBG: main() start\n");
  QGuiApplication app(argc, argv);
  const QString qmlDir = window::qmlDirectory();
  QGuiApplication::setWindowIcon(QIcon(qmlDir + QStringLiteral("/icon.png")));

  Backend backend;
  // quenra CLIP opens the clip, as the desktop entry passes a file it is asked to open.
  if (const QStringList args = QCoreApplication::arguments(); args.size() > 1) backend.setInputPath(args[1]);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &backend, &Backend::shutdown);
  QQmlApplicationEngine engine;
  window::prepareEngine(engine, &backend, qmlDir);
  trace::write("QN_DBG: loading QML...\n");
  engine.load(QUrl::fromLocalFile(qmlDir + QStringLiteral("/main.qml")));
  trace::write(
      QStringLiteral("QN_DBG: QML loaded, rootObjects=%1\n").arg(engine.rootObjects().size()).toUtf8().constData());
  if (engine.rootObjects().isEmpty()) {
    trace::write("QN_DBG: No root objects - QML failed to load!\n");
    return -1;
  }
  return QGuiApplication::exec();
}
