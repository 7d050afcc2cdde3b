// The Windows half of the desktop seam: the shell's default action for a
// file and an immediate end of the process.
#include "app/platform.h"

#include <cstdio>
#include <string>

#include <windows.h>
#include <shellapi.h>

QString DesktopPlatform::open_with_default_app(const QString& path) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  // No verb: the file type's default action, which is not always "open"
  // (a player may register only "play" or its own verb as the default).
  info.lpVerb = nullptr;
  const std::wstring file = path.toStdWString();
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info)) return {};
  const DWORD code = GetLastError();
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  QString text = n ? QString::fromWCharArray(buffer, int(n)).trimmed()
                   : QStringLiteral("エラーコード %1").arg(code);
  if (buffer) LocalFree(buffer);
  return text;
}

void DesktopPlatform::exit_process(int status) {
  std::fflush(nullptr);
  // Not ExitProcess: that would run every DLL's detach code (Qt's among them)
  // after the window is gone, while the worker thread may still be inside a
  // step. TerminateProcess ends all threads at once; a running step ends with
  // the process, as its job's handle closes.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  // TerminateProcess on the own process does not return; should it, end anyway.
  std::_Exit(status);
}
