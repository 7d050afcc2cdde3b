#include "app/startup.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLibraryInfo>
#include <QTranslator>
#include <QWidget>

#include "app/platform.h"
#include "app/settings.h"
#include "app/subtitle_tool.h"
#include "app/widgets_util.h"

void init_program_constants() { init_settings_file(QCoreApplication::applicationDirPath()); }

void install_japanese_translation() {
  auto* translator = new QTranslator(QCoreApplication::instance());
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // Next to the program first (a Windows install ships its own), then Qt's folder.
  if (translator->load(QStringLiteral("qtbase_ja"), QCoreApplication::applicationDirPath() +
                                                        QStringLiteral("/translations")) ||
      translator->load(QStringLiteral("qtbase_ja"), dir)) {
    QCoreApplication::installTranslator(translator);
  } else {
    delete translator;
  }
}

void on_closing(QWidget* root, SubtitleTool* app, Platform& platform) {
  if (app->is_running) {
    if (!platform.ask_yes_no(root, QStringLiteral("確認"),
                             QStringLiteral("現在処理中です。\n終了すると処理が中断されます。\n本当に終了しますか？"))) {
      return;
    }
  }
  // Manual windows are children of the main window and go with it.
  root->hide();
  delete root;
  platform.exit_process(0);
}

void hook_close_request(QWidget* root, SubtitleTool* app, Platform& platform) {
  new EventHook(root, [root, app, &platform](QEvent* e) {
    if (e->type() != QEvent::Close) return false;
    e->ignore();
    on_closing(root, app, platform);
    return true;
  });
}

int run_application(int argc, char** argv) {
  QApplication qapp(argc, argv);
  init_program_constants();
  install_japanese_translation();

  static DesktopPlatform platform;
  auto* root = new QWidget;
  auto* app = new SubtitleTool(root, platform);
  hook_close_request(root, app, platform);
  root->show();
  return qapp.exec();
}
