// The Windows desktop session's real calls: the execution state of the UI
// thread and the taskbar object on a native window. Under Wine they run
// against Wine's own implementations; nothing may fail or crash.
#include <QApplication>
#include <QTest>
#include <QWidget>

#include "app/desktop_session/desktop_session_win.h"

namespace {

// The thread's execution state, read by setting it to what it is.
EXECUTION_STATE execution_state_after(EXECUTION_STATE set_to) {
  SetThreadExecutionState(set_to);
  return SetThreadExecutionState(set_to);
}

// A window of the system's own for the taskbar calls: a top-level one where
// there is a desktop to put it on, else a message-only one (Wine without a
// display has no desktop window); Wine's taskbar object takes either.
struct NativeWindow {
  HWND hwnd = make(nullptr);
  NativeWindow() {
    if (!hwnd) hwnd = make(HWND_MESSAGE);
  }
  ~NativeWindow() {
    if (hwnd) DestroyWindow(hwnd);
  }
  static HWND make(HWND parent) {
    return CreateWindowExW(0, L"STATIC", L"Brenvik taskbar test", parent ? 0 : WS_OVERLAPPEDWINDOW,
                           CW_USEDEFAULT, CW_USEDEFAULT, 320, 200, parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  }
};

}  // namespace

class TestDesktopSessionWin : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void keepAwakeSetsAndClearsTheThreadState();
  void taskbarTakesEveryState();
};

void TestDesktopSessionWin::keepAwakeSetsAndClearsTheThreadState() {
  QWidget window;
  const EXECUTION_STATE before = execution_state_after(ES_CONTINUOUS);
  QCOMPARE(before, EXECUTION_STATE(ES_CONTINUOUS));
  {
    WindowsDesktopSession session(&window);
    session.keep_awake(true);
    // The system is required, the display is not.
    QCOMPARE(SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED),
             EXECUTION_STATE(ES_CONTINUOUS | ES_SYSTEM_REQUIRED));
    session.keep_awake(false);
    QCOMPARE(execution_state_after(ES_CONTINUOUS), EXECUTION_STATE(ES_CONTINUOUS));
    // A session that goes while it keeps the system awake lets it sleep.
    session.keep_awake(true);
    QCOMPARE(session.failed_calls(), 0);
  }
  QCOMPARE(SetThreadExecutionState(ES_CONTINUOUS), EXECUTION_STATE(ES_CONTINUOUS));
}

void TestDesktopSessionWin::taskbarTakesEveryState() {
  NativeWindow native;
  QVERIFY2(native.hwnd,
           qPrintable(QStringLiteral("CreateWindowExW failed: %1").arg(GetLastError())));
  QWidget window;
  WindowsDesktopSession session(&window);
  // Progress asked for before the button exists is shown once it does.
  session.show_progress({TaskbarProgress::State::Normal, 0, 8});
  QVERIFY(!session.taskbar_ready());
  session.taskbar_button_created(native.hwnd);
  QVERIFY(session.taskbar_ready());
  using State = TaskbarProgress::State;
  for (const TaskbarProgress& p :
       {TaskbarProgress{State::Normal, 3, 8}, TaskbarProgress{State::Paused, 3, 8},
        TaskbarProgress{State::Error, 8, 12}, TaskbarProgress{}}) {
    session.show_progress(p);
  }
  // Explorer restarted: a new button, the same object, the last value again.
  session.taskbar_button_created(native.hwnd);
  session.request_attention();
  QCOMPARE(session.failed_calls(), 0);
}

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  TestDesktopSessionWin test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_desktop_session_win.moc"
