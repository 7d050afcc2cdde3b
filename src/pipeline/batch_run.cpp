#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTimer>

#include "app/paths.h"
#include "app/platform.h"
#include "app/subtitle_tool.h"
#include "app/ui_dispatcher.h"
#include "app/widgets_util.h"
#include "pipeline/pipeline.h"

namespace {

const QString kStartText = QStringLiteral("▶  字幕追加を開始");
const QString kPauseText = QStringLiteral("⏸ 一時停止");
const QString kResumeText = QStringLiteral("▶ 再開");

QString separator_entry() {
  return QStringLiteral("\n") + QString(42, QChar(0x2500));
}

}  // namespace

void SubtitleTool::_start_processing() {
  if (is_running) return;
  if (video_files->empty()) {
    platform_.show_warning(
        root, QStringLiteral("確認"),
        QStringLiteral("処理する動画ファイルがありません。\n動画ファイルを選択してください。"));
    return;
  }
  is_running = true;
  is_paused = false;
  _stop_flag = false;
  pause_event.set();

  start_btn->setEnabled(false);
  set_button_text(start_btn, QStringLiteral("処理中..."));
  set_start_button_background(T->text_muted);
  pause_btn->setEnabled(true);
  stop_btn->setEnabled(true);
  set_status_var(QStringLiteral("処理中..."));

  // The previous worker has returned or is returning: its last act was to
  // queue the end of its run, which has been carried out.
  if (worker_.joinable()) worker_.join();
  run_list_ = video_files;
  worker_ = std::thread([this] { _process_all_videos(); });
}

void SubtitleTool::_toggle_pause() {
  if (!is_paused) {
    is_paused = true;
    pause_event.clear();
    set_button_text(pause_btn, kResumeText);
    set_status_var(QStringLiteral("⏸ 一時停止中..."));
    _log(QStringLiteral("--- 一時停止しました ---"));
  } else {
    is_paused = false;
    pause_event.set();
    set_button_text(pause_btn, kPauseText);
    set_status_var(QStringLiteral("処理中（再開）..."));
    _log(QStringLiteral("--- 処理を再開しました ---"));
  }
}

void SubtitleTool::_stop_processing() {
  if (!is_running) return;
  if (!platform_.ask_yes_no(
          root, QStringLiteral("確認"),
          QStringLiteral("処理を中止しますか？\n現在処理中の動画は完了しません。"))) {
    return;
  }
  _stop_flag = true;
  if (is_paused) pause_event.set();
  set_status_var(QStringLiteral("中止中..."));
  _log(QStringLiteral("--- 処理を中止しています ---"));
}

void SubtitleTool::_process_all_videos() {
  const VideoListPtr list = run_list_;
  {
    std::lock_guard lock(lists_mutex_);
    list->cursor = -1;
  }
  int success = 0;
  int begun = 0;

  // Rows are found by entry, not by position: the window's list may have
  // changed or been replaced since the run began.
  auto set_row = [this](quint64 id, qsizetype hint, const QString& status) {
    on_ui([this, id, hint, status] { update_row_of_entry(id, hint, status); });
  };
  auto has_next = [&] {
    std::lock_guard lock(lists_mutex_);
    return list->cursor + 1 < list->size();
  };

  while (has_next()) {
    if (_stop_flag) {
      _log(QStringLiteral("処理を中止しました。"));
      break;
    }
    pause_event.wait();

    // Claimed only past the gate, so an entry deleted during a pause is not run.
    VideoEntry entry;
    qsizetype position = 0;
    int planned = 0;
    {
      std::lock_guard lock(lists_mutex_);
      if (list->cursor + 1 >= list->size()) break;
      position = ++list->cursor;
      entry = list->entries[std::size_t(position)];
      planned = begun + 1 + int(list->size() - position - 1);
    }
    const int n = ++begun;
    const VideoNames names = video_names(entry.path);

    const bool folder_ok = QDir().mkpath(names.output_dir) && QFileInfo(names.output_dir).isDir();

    _log(separator_entry());
    _log(QStringLiteral("[%1/%2] 処理開始: %3").arg(n).arg(planned).arg(names.filename));
    set_row(entry.id, position, QStringLiteral("処理中..."));
    set_status_var(QStringLiteral("処理中 [%1/%2]: %3").arg(n).arg(planned).arg(names.filename));

    if (!folder_ok) {
      _log(QStringLiteral("  ✗ エラー: 出力フォルダを作成できません: ") + names.output_dir);
      set_row(entry.id, position, QStringLiteral("エラー"));
      continue;
    }

    const auto steps = pipeline_steps(names);
    bool passed = true;
    bool stopped = false;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      if (k > 0) {
        if (_stop_flag) {
          stopped = true;
          break;
        }
        pause_event.wait();
      }
      if (!_run_command(steps[k].argv, steps[k].description)) {
        passed = false;
        break;
      }
    }
    if (stopped) break;
    if (!passed) {
      set_row(entry.id, position, QStringLiteral("エラー"));
      continue;
    }
    if (QFileInfo::exists(names.subtitled_src)) {
      _log(QStringLiteral("  ✓ 字幕付き動画 → ") + paths::file_name(names.subtitled_src));
    }
    if (QFileInfo::exists(names.corrected_srt)) {
      _log(QStringLiteral("  ✓ SRTファイル → output/") + names.basename +
           QStringLiteral("_raw_corrected.srt"));
    }
    set_row(entry.id, position, QStringLiteral("完了"));
    ++success;
  }

  // The number of videos this run was to process: those it began plus those
  // still waiting. Without changes to the list it is the count at the start.
  int total = begun;
  {
    std::lock_guard lock(lists_mutex_);
    total += int(std::max<qsizetype>(0, list->size() - list->cursor - 1));
    list->cursor = -1;
  }
  on_ui([this, success, total] { end_of_run(success, total); });
}

void SubtitleTool::end_of_run(int success, int total) {
  _log(separator_entry());
  _log(QStringLiteral("全処理終了  成功:%1 / 全%2件").arg(success).arg(total));
  set_status_var(QStringLiteral("完了！  %1/%2件 成功").arg(success).arg(total));
  is_running = false;
  start_btn->setEnabled(true);
  set_button_text(start_btn, kStartText);
  set_start_button_background(T->btn_start);
  pause_btn->setEnabled(false);
  set_button_text(pause_btn, kPauseText);
  stop_btn->setEnabled(false);
  if (success > 0 && !_stop_flag) {
    QTimer::singleShot(100, dispatcher_.get(),
                       [this, success, total] { _notify_complete(success, total); });
  }
}

void SubtitleTool::_notify_complete(int success, int total) {
  platform_.bell();
  const int errors = std::max(0, total - success);
  platform_.show_info(root, QStringLiteral("処理完了"),
                      QStringLiteral("処理が完了しました！\n\n✓ 成功: %1件\n✗ エラー: %2件\n\n"
                                     "【出力ファイル】\n・字幕付きMP4：元動画と同じフォルダ\n"
                                     "・SRTファイル：元動画フォルダ内のoutputフォルダ")
                          .arg(success)
                          .arg(errors));
}

void SubtitleTool::join_worker() {
  if (worker_.joinable()) worker_.join();
}
