// What main and the window tests share to bring up the QML window on a Backend.
#pragma once

#include <QString>

class Backend;
class QQmlApplicationEngine;

namespace window {

// The Qt Quick Controls style variables; before the application object exists.
void setStyleEnvironment();
// The folder holding main.qml and icon.png: "qml" beside the executable (the build tree), else
// the installed share/quenra/qml.
QString qmlDirectory();
// Publishes backend as "backend", registers the image provider "preview", adds the import
// paths and sends every QML warning to the trace as one "QML WARNING: " line.
void prepareEngine(QQmlApplicationEngine& engine, Backend* backend, const QString& qmlDir);

}  // namespace window
