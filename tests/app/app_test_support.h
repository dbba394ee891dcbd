// What the window tests share: an isolated settings store, small synthetic clips, and a log
// of Backend's signals in the order they came.
#pragma once

#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include "engine/synthetic_clip.h"

namespace apptest {

// A settings store and data folder of this process's own, the store empty.
void isolateUserFolders();

// A noisy synthetic DNG sequence in folder; returns its path. The settings' defaults are
// shrunk to a small clip unless the caller set them.
QString makeClip(const QTemporaryDir& folder, SyntheticClipSettings settings);
SyntheticClipSettings smallClip(int width = 128, int height = 64, int frames = 6);

// Records the name of every signal the object emits.
class SignalLog : public QObject {
  Q_OBJECT
 public:
  explicit SignalLog(QObject* watched);
  QStringList names;
  int count(const QString& name) const { return int(names.count(name)); }
 private slots:
  void hit();
};

}  // namespace apptest
