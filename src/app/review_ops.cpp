// The main window's ways into the review: the button "字幕を確認" and Enter on
// the list open the review of the selected video, the approval it reports is
// recorded beside the video's results, and the box "焼き込み前に確認する"
// decides whether the next run holds its renders for it.
#include <QCheckBox>
#include <QListWidget>
#include <QPointer>

#include "app/review_window.h"
#include "app/subtitle_tool.h"
#include "app/ui_dispatcher.h"
#include "common/row_status.h"
#include "pipeline/made_record.h"
#include "pipeline/pipeline.h"
#include "pipeline/resume.h"
#include "pipeline/resume_facts.h"

void SubtitleTool::_open_review() {
  const QList<QListWidgetItem*> selected = listbox->selectedItems();
  const qsizetype index = selected.isEmpty() ? -1 : listbox->row(selected.front());
  // The placeholder row of an empty folder is no video.
  if (index < 0 || index >= video_files->size()) {
    set_status_var(QStringLiteral("字幕を確認する動画を一覧から選んでください"));
    return;
  }
  const VideoEntry entry = video_files->entries[std::size_t(index)];
  const VideoNames names = video_names(entry.path);
  if (is_running && run_is_on(entry)) {
    // Its steps are writing the very subtitles the review would show.
    set_status_var(QStringLiteral("処理中の動画です。処理が終わってから字幕を確認してください: ") +
                   names.filename);
    return;
  }
  const int step = review_step_now(names);
  if (step < 0) {
    set_status_var(QStringLiteral("字幕がまだありません。「") + START_BUTTON_TEXT +
                   QStringLiteral("」で字幕を作ってから確認してください: ") + names.filename);
    return;
  }
  ReviewRequest request;
  request.video_path = entry.path;
  request.srt_path = names.outputs[std::size_t(step)];
  request.scripts_folder = start_check_setup.scripts_folder;
  // The window may outlive this object only while the program ends.
  QPointer<QObject> alive = dispatcher_.get();
  request.on_approved = [this, alive, entry, index, step](const QString&) {
    if (alive) approve_review(entry, index, step);
  };
  ReviewWindow::open(root, *T, platform_, request);
  set_status_var(QStringLiteral("字幕の確認を開きました: ") + names.filename);
}

void SubtitleTool::approve_review(const VideoEntry& entry, qsizetype hint, int step) {
  const VideoNames names = video_names(entry.path);
  if (!record_approval(names, step)) {
    _log(QStringLiteral("承認を記録できませんでした: ") + output_name_in_folder(names, step));
    set_status_var(QStringLiteral("承認を記録できませんでした: ") + names.filename);
    return;
  }
  if (step == PIPELINE_STEPS[LAST_STEP].input_step) {
    _log(QStringLiteral("承認しました: %1（次の「続きから処理」で焼き込みます）").arg(names.filename));
    update_row_of_entry(entry, hint, ROW_APPROVED.toString());
  } else {
    // The raw subtitles go through the correction first, which makes new
    // ones: those are what the render burns in, and are seen again.
    _log(QStringLiteral("承認しました: %1（Gemini校正の後、もう一度確認します）").arg(names.filename));
  }
  set_status_var(QStringLiteral("承認しました: ") + names.filename);
}

bool SubtitleTool::run_is_on(const VideoEntry& entry) {
  if (!run_list_) return false;
  std::lock_guard lock(lists_mutex_);
  const qsizetype cursor = run_list_->cursor;
  return cursor >= 0 && cursor < run_list_->size() &&
         run_list_->entries[std::size_t(cursor)].id == entry.id;
}

RenderWhen SubtitleTool::render_when_chosen() const {
  return review_check->isChecked() ? RenderWhen::AfterApproval : RenderWhen::AtOnce;
}

void SubtitleTool::_toggle_review_before_render(bool on) {
  settings_set_flag(settings, kReviewBeforeRenderKey, on);
  save_settings(settings);
}
