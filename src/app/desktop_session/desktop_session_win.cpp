#include "app/desktop_session/desktop_session_win.h"

#include <objbase.h>
#include <shobjidl.h>

#include <QApplication>
#include <QCoreApplication>

WindowsDesktopSession::WindowsDesktopSession(QWidget* window) : window_(window) {
  button_created_message_ = RegisterWindowMessageW(L"TaskbarButtonCreated");
  // The UI thread's apartment: Qt may have set it up already (S_FALSE), or
  // in another mode, in which case the taskbar object is still made there.
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  com_initialized_ = SUCCEEDED(hr);
  if (QCoreApplication::instance()) QCoreApplication::instance()->installNativeEventFilter(this);
}

WindowsDesktopSession::~WindowsDesktopSession() {
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
  if (awake_) keep_awake(false);
  if (taskbar_) {
    if (progress_.state != TaskbarProgress::State::Hidden)
      taskbar_->SetProgressState(taskbar_window_, TBPF_NOPROGRESS);
    taskbar_->Release();
    taskbar_ = nullptr;
  }
  if (com_initialized_) CoUninitialize();
}

void WindowsDesktopSession::keep_awake(bool on) {
  awake_ = on;
  // The display is not required: it may turn off as usual.
  const EXECUTION_STATE state = on ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS;
  count(SetThreadExecutionState(state) != 0);
}

void WindowsDesktopSession::show_progress(const TaskbarProgress& progress) {
  progress_ = progress;
  apply_progress();
}

void WindowsDesktopSession::request_attention() {
  // Flashes the taskbar button until the window is activated.
  if (window_) QApplication::alert(window_, 0);
}

bool WindowsDesktopSession::nativeEventFilter(const QByteArray&, void* message, qintptr*) {
  const MSG* msg = static_cast<const MSG*>(message);
  if (msg && button_created_message_ != 0 && msg->message == button_created_message_ && window_ &&
      msg->hwnd == reinterpret_cast<HWND>(window_->internalWinId())) {
    taskbar_button_created(msg->hwnd);
  }
  return false;
}

void WindowsDesktopSession::taskbar_button_created(HWND hwnd) {
  taskbar_window_ = hwnd;
  if (!taskbar_) {
    ITaskbarList3* list = nullptr;
    const HRESULT hr = CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_ITaskbarList3, reinterpret_cast<void**>(&list));
    count(SUCCEEDED(hr));
    if (FAILED(hr) || !list) return;
    if (FAILED(list->HrInit())) {
      count(false);
      list->Release();
      return;
    }
    taskbar_ = list;
  }
  apply_progress();
}

void WindowsDesktopSession::apply_progress() {
  if (!taskbar_) return;  // shown once the button exists
  TBPFLAG flag = TBPF_NOPROGRESS;
  switch (progress_.state) {
    case TaskbarProgress::State::Hidden:
      flag = TBPF_NOPROGRESS;
      break;
    case TaskbarProgress::State::Normal:
      flag = TBPF_NORMAL;
      break;
    case TaskbarProgress::State::Paused:
      flag = TBPF_PAUSED;
      break;
    case TaskbarProgress::State::Error:
      flag = TBPF_ERROR;
      break;
  }
  count(SUCCEEDED(taskbar_->SetProgressState(taskbar_window_, flag)));
  if (flag != TBPF_NOPROGRESS) {
    count(SUCCEEDED(taskbar_->SetProgressValue(taskbar_window_, ULONGLONG(progress_.done),
                                               ULONGLONG(progress_.total))));
  }
}

std::unique_ptr<DesktopSession> make_desktop_session(QWidget* window) {
  return std::make_unique<WindowsDesktopSession>(window);
}
