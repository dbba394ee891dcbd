#include "tests/app/app_test_support.h"

#include <QMetaMethod>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

namespace apptest {

void isolateUserFolders() {
  QStandardPaths::setTestModeEnabled(true);
  QSettings(QStringLiteral("Quenra"), QStringLiteral("Quenra")).clear();
}

SyntheticClipSettings smallClip(int width, int height, int frames) {
  SyntheticClipSettings s;
  s.width = width;
  s.height = height;
  s.frames = frames;
  return s;
}

QString makeClip(const QTemporaryDir& folder, SyntheticClipSettings settings) {
  const QString dir = folder.filePath(QStringLiteral("clip"));
  if (write_synthetic_clip(dir.toLocal8Bit().constData(), settings) != 0) return {};
  return dir + QStringLiteral("/noisy");
}

SignalLog::SignalLog(QObject* watched) {
  const QMetaObject* meta = watched->metaObject();
  const QMetaMethod slot = metaObject()->method(metaObject()->indexOfSlot("hit()"));
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    const QMetaMethod m = meta->method(i);
    if (m.methodType() == QMetaMethod::Signal) connect(watched, m, this, slot);
  }
}

void SignalLog::hit() { names << QString::fromLatin1(sender()->metaObject()->method(senderSignalIndex()).name()); }

}  // namespace apptest
