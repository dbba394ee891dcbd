#include "tests/app/app_test_support.h"

#include <QDir>
#include <QFile>
#include <QMetaMethod>
#include <QSettings>
#include <QtTest>

namespace apptest {

void isolateUserFolders() {
  // A folder of this process's own: test processes run side by side. Set before the settings
  // store is first opened, which fixes its path for the process.
  static const QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
  qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
  // Tests look for what a preview leaves in the temporary folder; another process's preview
  // running meanwhile must not count.
  QDir().mkpath(home.filePath(QStringLiteral("tmp")));
  qputenv("TMPDIR", QFile::encodeName(home.filePath(QStringLiteral("tmp"))));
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
