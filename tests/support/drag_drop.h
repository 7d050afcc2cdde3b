// Drags and drops as the platform delivers them: the events go to the
// window, which finds the widget under the pointer that takes drops, exactly
// as for a drag from Explorer or a file manager.
#pragma once

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QList>
#include <QMimeData>
#include <QUrl>
#include <QWidget>
#include <QWindow>

// One drag of `urls` from outside the program over the middle of `over`, a
// widget of a shown window. Ends with drop() or leave(), or with a leave when
// it goes out of scope.
class ExternalDrag {
 public:
  ExternalDrag(QWidget* over, const QList<QUrl>& urls,
               Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction)
      : window_(over->window()->windowHandle()),
        pos_(over->mapTo(over->window(), over->rect().center())),
        offered_(offered) {
    mime_.setUrls(urls);
  }
  ExternalDrag(const ExternalDrag&) = delete;
  ExternalDrag& operator=(const ExternalDrag&) = delete;
  ~ExternalDrag() {
    if (inside_) leave();
  }

  // The pointer comes in and moves once. True when the window takes the drag;
  // action() then tells how.
  bool enter() {
    QDragEnterEvent enter(pos_, offered_, &mime_, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window_, &enter);
    inside_ = true;
    QDragMoveEvent move(pos_, offered_, &mime_, Qt::LeftButton, Qt::NoModifier);
    // The platform proposes what the enter was answered with.
    move.setDropAction(enter.isAccepted() ? enter.dropAction() : Qt::IgnoreAction);
    move.setAccepted(enter.isAccepted());
    QCoreApplication::sendEvent(window_, &move);
    accepted_ = move.isAccepted() && move.dropAction() != Qt::IgnoreAction;
    action_ = accepted_ ? move.dropAction() : Qt::IgnoreAction;
    return accepted_;
  }
  Qt::DropAction action() const { return action_; }

  // The button is let go over the widget: a drop when the drag was taken,
  // else the platform's leave. True when the drop was accepted.
  bool drop() {
    if (!accepted_) {
      leave();
      return false;
    }
    QDropEvent drop(pos_, offered_, &mime_, Qt::LeftButton, Qt::NoModifier);
    drop.setDropAction(action_);
    QCoreApplication::sendEvent(window_, &drop);
    inside_ = false;
    return drop.isAccepted();
  }

  void leave() {
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(window_, &leave);
    inside_ = false;
  }

 private:
  QWindow* window_;
  QPoint pos_;
  Qt::DropActions offered_;
  QMimeData mime_;
  bool inside_ = false;
  bool accepted_ = false;
  Qt::DropAction action_ = Qt::IgnoreAction;
};

// Drags `urls` over `over` and lets go: whether the drop was taken.
inline bool drop_urls(QWidget* over, const QList<QUrl>& urls) {
  ExternalDrag drag(over, urls);
  drag.enter();
  return drag.drop();
}
