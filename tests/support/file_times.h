// Files with the modification times a test lays out, set through Qt (the
// Windows API on Windows), never by waiting for the clock.
#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QtGlobal>

namespace test_support {

// A moment `minute` minutes after a base an hour ahead of the test's start:
// any file the test does not lay out itself (the real scripts among them) is
// older than every one it does.
inline QDateTime at_minute(int minute) {
  static const QDateTime base = QDateTime::currentDateTimeUtc().addSecs(3600);
  return base.addSecs(60LL * minute);
}

// Sets the modification time of the existing file `path`.
inline void set_modified(const QString& path, const QDateTime& when) {
  QFile file(path);
  if (!file.open(QIODevice::ReadWrite))
    qFatal("cannot open %s to set its time", qPrintable(path));
  if (!file.setFileTime(when, QFileDevice::FileModificationTime))
    qFatal("cannot set the time of %s", qPrintable(path));
}

}  // namespace test_support
