// Files and folders dragged from Explorer or a file manager onto the video
// list. A drop does what the two buttons do with the same paths, at any time
// (during a run too, as the buttons do): one folder alone is taken as the
// folder button takes it, videos go the file picker's way.
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFrame>
#include <QMimeData>

#include "app/subtitle_tool.h"
#include "app/ui_dispatcher.h"
#include "app/video_drop.h"
#include "ui/widgets_util.h"

namespace {

DropPlan plan_of(const QMimeData* mime) {
  if (mime == nullptr || !mime->hasUrls()) return {};
  return plan_drop(mime->urls(), [](const QString& path) { return QFileInfo(path).isDir(); });
}

// The list only reads the files. Answering "move" could make the source
// delete them once the drop is done, so a drag that offers neither copy nor
// link is refused.
Qt::DropAction reading_action(Qt::DropActions possible) {
  if (possible & Qt::CopyAction) return Qt::CopyAction;
  if (possible & Qt::LinkAction) return Qt::LinkAction;
  return Qt::IgnoreAction;
}

}  // namespace

void SubtitleTool::install_list_drop() {
  // The frame around the list takes the drop, so that its scroll bar does too.
  list_outer->setAcceptDrops(true);
  hooks_.emplace_back(new EventHook(list_outer, [this](QEvent* e) { return list_drag_event(e); }));
}

bool SubtitleTool::list_drop_adds_something(const QMimeData* mime) const {
  return drop_adds_something(plan_of(mime), *video_files);
}

bool SubtitleTool::list_drag_event(QEvent* e) {
  switch (e->type()) {
    case QEvent::DragEnter: {
      auto* drag = static_cast<QDragEnterEvent*>(e);
      const Qt::DropAction action = reading_action(drag->possibleActions());
      // Decided once per drag: the list does not change while the pointer moves.
      list_drag_action_ = action != Qt::IgnoreAction && list_drop_adds_something(drag->mimeData())
                              ? action
                              : Qt::IgnoreAction;
      if (list_drag_action_ == Qt::IgnoreAction) {
        drag->ignore();
      } else {
        drag->setDropAction(list_drag_action_);
        drag->accept();
      }
      show_list_drop_target(list_drag_action_ != Qt::IgnoreAction);
      return true;
    }
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(e);
      if (list_drag_action_ == Qt::IgnoreAction) {
        drag->ignore();
      } else {
        drag->setDropAction(list_drag_action_);
        drag->accept();
      }
      return true;
    }
    case QEvent::DragLeave:
      show_list_drop_target(false);
      return true;
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(e);
      show_list_drop_target(false);
      if (list_drag_action_ == Qt::IgnoreAction) {
        drop->ignore();
        return true;
      }
      drop->setDropAction(list_drag_action_);
      drop->accept();
      list_drag_action_ = Qt::IgnoreAction;
      // Carried out after the drop has returned: on Windows the source
      // (Explorer) waits for it, and a folder scan may take a while.
      dispatcher_->post([this, plan = plan_of(drop->mimeData())] {
        if (window_alive_) take_drop(plan);
      });
      return true;
    }
    default:
      return false;
  }
}

void SubtitleTool::take_drop(const DropPlan& plan) {
  if (!plan.folder.isEmpty()) {
    use_folder(plan.folder);
    return;
  }
  if (!plan.videos.isEmpty()) add_video_files(plan.videos);
  const QString left_out = drop_left_out_line(plan);
  if (!left_out.isEmpty()) _log(left_out);
}

void SubtitleTool::show_list_drop_target(bool on) {
  if (list_drop_target_ == on) return;
  list_drop_target_ = on;
  apply_list_colours();
}
