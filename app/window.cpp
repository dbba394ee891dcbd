/*
 * Prepares the process and the QML engine for the window: style variables first, then the QML
 * folder, then the engine's context, image provider and import paths. The engine must be prepared
 * before main.qml is loaded, because its bindings look up these names while loading.
 */
#include "app/window.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlError>

#include "app/backend.h"
#include "app/preview_image_provider.h"
#include "app/trace.h"

namespace window {

void setStyleEnvironment() {
  qputenv("QT_QUICK_CONTROLS_STYLE", "Universal");
  qputenv("QT_QUICK_CONTROLS_UNIVERSAL_THEME", "Dark");
  qputenv("QT_QUICK_CONTROLS_UNIVERSAL_ACCENT", "#e87a20");
  qputenv("QT_QUICK_CONTROLS_UNIVERSAL_FOREGROUND", "#d4d4d4");
  qputenv("QT_QUICK_CONTROLS_UNIVERSAL_BACKGROUND", "#1e1e1e");
}

QString qmlDirectory() {
  const QString bin = QCoreApplication::applicationDirPath();
  const QString beside = bin + QStringLiteral("/qml");
  if (QFileInfo::exists(beside + QStringLiteral("/main.qml"))) return beside;
  // The macro is a string literal joined at compile time; cleanPath then folds any ".." in it.
  return QDir::cleanPath(bin + QStringLiteral("/" QUENRA_DATADIR_FROM_BINDIR "/quenra/qml"));
}

void prepareEngine(QQmlApplicationEngine& engine, Backend* backend, const QString& qmlDir) {
  engine.rootContext()->setContextProperty(QStringLiteral("backend"), backend);
  // The engine takes ownership of the provider, so it is not deleted here.
  engine.addImageProvider(QStringLiteral("preview"), new PreviewImageProvider(backend));
  engine.addImportPath(qmlDir);
  engine.addImportPath(QCoreApplication::applicationDirPath() + QStringLiteral("/qml"));
  qputenv("QML_IMPORT_TRACE", "1");
  // Connected before loading so that load-time warnings are caught.
  QObject::connect(&engine, &QQmlApplicationEngine::warnings, [](const QList<QQmlError>& errors) {
    for (const QQmlError& e : errors) trace::write(("QML WARNING: " + e.toString().toUtf8() + '\n').constData());
  });
}

}  // namespace window
