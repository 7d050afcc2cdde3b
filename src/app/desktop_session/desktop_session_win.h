// The Windows desktop. Keeping awake: SetThreadExecutionState with
// ES_CONTINUOUS | ES_SYSTEM_REQUIRED, set and cleared on the UI thread. The
// setting belongs to the thread that made it and lasts while that thread
// lives; the UI thread lives as long as the program and is the thread every
// start, pause, stop and end is handled on, so it needs no thread of its own
// (the worker blocks in steps and at the pause gate, and there is a new one
// for every run). Progress: ITaskbarList3 on the main window, once the shell
// has said with "TaskbarButtonCreated" that its button exists; the last value
// is shown then, and again should Explorer restart.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

#include "app/desktop_session/desktop_session.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

struct ITaskbarList3;

class WindowsDesktopSession final : public DesktopSession, public QAbstractNativeEventFilter {
 public:
  explicit WindowsDesktopSession(QWidget* window);
  ~WindowsDesktopSession() override;
  WindowsDesktopSession(const WindowsDesktopSession&) = delete;
  WindowsDesktopSession& operator=(const WindowsDesktopSession&) = delete;

  void keep_awake(bool on) override;
  void show_progress(const TaskbarProgress& progress) override;
  void request_attention() override;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;
  // The taskbar button of `hwnd` exists: the taskbar object is made for it.
  void taskbar_button_created(HWND hwnd);

  // For tests: the taskbar object exists; how many calls the system refused.
  bool taskbar_ready() const { return taskbar_ != nullptr; }
  int failed_calls() const { return failed_calls_; }

 private:
  void apply_progress();
  void count(bool ok) { failed_calls_ += ok ? 0 : 1; }

  QPointer<QWidget> window_;
  UINT button_created_message_ = 0;
  bool com_initialized_ = false;
  ITaskbarList3* taskbar_ = nullptr;
  HWND taskbar_window_ = nullptr;
  TaskbarProgress progress_;
  bool awake_ = false;
  int failed_calls_ = 0;
};
