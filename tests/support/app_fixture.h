// A main window built against a scripted platform, with its settings file in
// a temporary folder of its own.
#pragma once

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <memory>

#include "app/settings.h"
#include "app/subtitle_tool.h"
#include "fake_platform.h"

// The checks before a run as a test has them unless it says otherwise: a
// scripts folder of its own without setup_check.py (the log says so and the
// run goes on) and no program's copy of the scripts to compare it with.
inline StartCheckSetup quiet_start_checks(const QString& program_dir) {
  StartCheckSetup setup;
  setup.scripts_folder = QDir::toNativeSeparators(QDir(program_dir).filePath(QStringLiteral("Nerimoth")));
  return setup;
}

struct AppFixture {
  QTemporaryDir program_dir;
  FakePlatform platform;
  std::unique_ptr<QWidget> root;
  std::unique_ptr<SubtitleTool> app;

  AppFixture() { init_settings_file(program_dir.path()); }

  // Writes the settings file before start-up.
  void write_settings(const QByteArray& bytes) const {
    QFile f(SETTINGS_FILE);
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write settings");
    f.write(bytes);
  }

  SubtitleTool& start() {
    root = std::make_unique<QWidget>();
    app = std::make_unique<SubtitleTool>(root.get(), platform);
    app->start_check_setup = quiet_start_checks(program_dir.path());
    return *app;
  }

  ~AppFixture() {
    app.reset();
    root.reset();
  }

  QStringList log_lines() const {
    const QString text = app->log_text->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
  }
  QStringList rows() const {
    QStringList out;
    for (int i = 0; i < app->listbox->count(); ++i) out << app->listbox->item(i)->text();
    return out;
  }
  QStringList entries() const {
    QStringList out;
    for (const auto& e : app->video_files->entries) out << e.path;
    return out;
  }
};
