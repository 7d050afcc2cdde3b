#include "pipeline/process_runner.h"

#include "pipeline/text_decode.h"

#include <QDir>

#include <algorithm>
#include <cstring>
#include <vector>

#ifdef Q_OS_WIN
#ifndef NOMINMAX
#define NOMINMAX  // std::min / std::max, not the macros
#endif
#include <windows.h>

#include <string>
#include <thread>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

// Reads grow the buffer so that at least this much room is free: with 1 MiB
// pipes a read can take a whole pipe's worth at once.
constexpr qsizetype kMinFreeRoom = qsizetype(1) << 20;
constexpr qsizetype kFirstRoom = qsizetype(64) << 10;

// Bytes of a stream, read straight into the QByteArray that the caller gets;
// `used` of its bytes are real, the rest is room for the next read.
struct Capture {
  QByteArray buf;
  qsizetype used = 0;
  // When set, the bytes go there instead; buf is then only a reused window.
  const OutputSink* sink = nullptr;

  char* room(qsizetype* size) {
    if (sink) {
      if (buf.size() < kMinFreeRoom) buf.resize(kMinFreeRoom);
      *size = buf.size();
      return buf.data();
    }
    if (buf.size() - used < kFirstRoom || (used >= kMinFreeRoom && buf.size() - used < kMinFreeRoom)) {
      const qsizetype want = used < kMinFreeRoom ? std::max(used * 2, 2 * kFirstRoom)
                                                 : std::max(used + used / 2, used + kMinFreeRoom);
      buf.resize(want);  // the new room is left uninitialised
    }
    *size = buf.size() - used;
    return buf.data() + used;
  }
  void took(qsizetype n) {
    if (sink) {
      (*sink)(QByteArrayView(buf.constData(), n));
    } else {
      used += n;
    }
  }
  QByteArray take() {
    if (sink) return {};
    buf.truncate(used);
    return std::move(buf);
  }
};

QString not_found_text(const QString& program) {
  return QStringLiteral("%1 が見つかりません（検索パスに %1 がありません）").arg(program);
}

QString start_failed_text(const QString& program, const QString& why) {
  return QStringLiteral("%1 を起動できません: %2").arg(program, why);
}

// A name with a folder in it is taken as it is; only bare names are searched.
bool has_folder(const QString& program) {
#ifdef Q_OS_WIN
  return program.contains(u'\\') || program.contains(u'/') || program.contains(u':');
#else
  return program.contains(u'/');
#endif
}

void append_argument(QString& line, const QString& arg) {
  const bool plain = !arg.isEmpty() && std::none_of(arg.cbegin(), arg.cend(), [](QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'"';
  });
  if (plain) {
    line += arg;
    return;
  }
  line += u'"';
  for (qsizetype i = 0;; ++i) {
    qsizetype backslashes = 0;
    while (i < arg.size() && arg[i] == u'\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      // They stand before the closing quote: each must be doubled.
      line += QString(backslashes * 2, u'\\');
      break;
    }
    if (arg[i] == u'"') {
      line += QString(backslashes * 2 + 1, u'\\');
      line += u'"';
    } else {
      line += QString(backslashes, u'\\');
      line += arg[i];
    }
  }
  line += u'"';
}

}  // namespace

QString windows_command_line(const QStringList& argv) {
  QString line;
  for (qsizetype i = 0; i < argv.size(); ++i) {
    if (i == 0) {
      // The runtime takes the program name up to the next quote, without any
      // backslash escapes; a file name cannot hold a quote anyway.
      const QString& program = argv[0];
      const bool quote = program.isEmpty() || program.contains(u' ') || program.contains(u'\t');
      line += quote ? u'"' + program + u'"' : program;
    } else {
      line += u' ';
      append_argument(line, argv[i]);
    }
  }
  return line;
}

#ifdef Q_OS_WIN

namespace {

std::wstring wide(const QString& s) {
  return std::wstring(reinterpret_cast<const wchar_t*>(s.utf16()), static_cast<size_t>(s.size()));
}

QString system_error_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  QString text = n ? QString::fromWCharArray(buf, static_cast<qsizetype>(n)).trimmed()
                   : QStringLiteral("エラー %1").arg(code);
  if (buf) LocalFree(buf);
  return text;
}

// The process environment itself (not the C runtime's copy): what a child
// inherits.
QString environment_value(const wchar_t* name) {
  std::wstring buf(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return QString::fromWCharArray(buf.data(), static_cast<qsizetype>(n));
    buf.resize(n);
  }
}

bool is_file(const QString& path) {
  const DWORD attrs = GetFileAttributesW(wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_executable_extension(QStringView ext) {
  return ext.compare(u".exe", Qt::CaseInsensitive) == 0 ||
         ext.compare(u".com", Qt::CaseInsensitive) == 0;
}

// The search CreateProcess would do, less the program's own folder, the
// current folder and the system folders it looks in before PATH.
QString find_program(const QString& name, bool* batch_skipped) {
  if (has_folder(name)) return is_file(name) ? name : QString();
  QString pathext = environment_value(L"PATHEXT");
  if (pathext.isEmpty()) pathext = QStringLiteral(".COM;.EXE;.BAT;.CMD");
  QStringList extensions;
  // A name that already ends in one of the extensions is tried as it is.
  const qsizetype dot = name.lastIndexOf(u'.');
  if (dot > 0) extensions.append(QString());
  for (const QString& ext : pathext.split(u';', Qt::SkipEmptyParts)) extensions.append(ext.trimmed());

  for (QString folder : environment_value(L"PATH").split(u';', Qt::SkipEmptyParts)) {
    folder = folder.trimmed();
    if (folder.size() >= 2 && folder.startsWith(u'"') && folder.endsWith(u'"'))
      folder = folder.mid(1, folder.size() - 2);
    if (folder.isEmpty() || QDir::isRelativePath(folder)) continue;
    if (!folder.endsWith(u'\\') && !folder.endsWith(u'/')) folder += u'\\';
    for (const QString& ext : extensions) {
      const QString candidate = folder + name + ext;
      if (!is_file(candidate)) continue;
      const QString used_ext = ext.isEmpty() ? name.mid(dot) : ext;
      if (is_executable_extension(used_ext)) return candidate;
      if (used_ext.compare(u".bat", Qt::CaseInsensitive) == 0 ||
          used_ext.compare(u".cmd", Qt::CaseInsensitive) == 0)
        *batch_skipped = true;
    }
  }
  return {};
}

// The inherited environment plus PYTHONIOENCODING=utf-8, as a block for
// CreateProcessW, or empty when the inherited one already sets it.
std::wstring child_environment() {
  static const std::wstring kName = L"PYTHONIOENCODING";
  std::vector<std::wstring> entries;
  bool has_value = false;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      const size_t eq = entry.find(L'=', 1);  // "=C:=C:\dir" entries start with '='
      const bool ours = eq == kName.size() &&
                        CompareStringOrdinal(entry.c_str(), static_cast<int>(eq), kName.c_str(),
                                             static_cast<int>(kName.size()), TRUE) == CSTR_EQUAL;
      if (ours) {
        if (eq + 1 < entry.size()) has_value = true;
        else continue;  // set but empty: Python ignores it, so replace it
      }
      entries.push_back(std::move(entry));
    }
    FreeEnvironmentStringsW(block);
  }
  if (has_value) return {};
  // The block is to be sorted by name, ignoring case.
  auto it = std::find_if(entries.begin(), entries.end(), [](const std::wstring& e) {
    if (!e.empty() && e[0] == L'=') return false;
    const size_t eq = e.find(L'=');
    const int len = static_cast<int>(eq == std::wstring::npos ? e.size() : eq);
    return CompareStringOrdinal(e.c_str(), len, kName.c_str(), static_cast<int>(kName.size()),
                                TRUE) == CSTR_GREATER_THAN;
  });
  entries.insert(it, kName + L"=utf-8");
  std::wstring out;
  for (const std::wstring& e : entries) {
    out += e;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

void read_all(HANDLE pipe, Capture& capture) {
  for (;;) {
    qsizetype room = 0;
    char* at = capture.room(&room);
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<qsizetype>(room, 1 << 30));
    if (!ReadFile(pipe, at, ask, &got, nullptr) || got == 0) return;  // broken pipe: the end
    capture.took(got);
  }
}

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

}  // namespace

ProcessResult run_process(const QStringList& argv, const OutputSink& on_stdout) {
  ProcessResult result;
  if (argv.isEmpty()) {
    result.start_error = QStringLiteral("起動するコマンドがありません");
    return result;
  }
  bool batch_skipped = false;
  const QString program = find_program(argv[0], &batch_skipped);
  if (program.isEmpty()) {
    result.start_error = not_found_text(argv[0]);
    if (batch_skipped) result.start_error += QStringLiteral("（バッチファイルは起動しません）");
    return result;
  }

  // Created not inheritable; only the child's ends become inheritable, and
  // only for the moment of CreateProcess, which is told to pass on nothing
  // but them, so a spawn on another thread cannot catch our pipes.
  Handle out_read, out_write, err_read, err_write, in_dup;
  SECURITY_ATTRIBUTES sa{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)), nullptr, FALSE};
  constexpr DWORD kPipeSize = 1 << 20;
  if (!CreatePipe(&out_read.h, &out_write.h, &sa, kPipeSize) ||
      !CreatePipe(&err_read.h, &err_write.h, &sa, kPipeSize)) {
    result.start_error = start_failed_text(argv[0], system_error_text(GetLastError()));
    return result;
  }
  SetHandleInformation(out_write.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SetHandleInformation(err_write.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  std::vector<HANDLE> inherited{out_write.h, err_write.h};
  const HANDLE std_in = GetStdHandle(STD_INPUT_HANDLE);
  if (std_in && std_in != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), std_in, GetCurrentProcess(), &in_dup.h, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    inherited.push_back(in_dup.h);
  } else {
    in_dup.h = nullptr;
  }

  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    result.start_error = start_failed_text(argv[0], system_error_text(GetLastError()));
    return result;
  }
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    result.start_error = start_failed_text(argv[0], system_error_text(GetLastError()));
    DeleteProcThreadAttributeList(attrs);
    return result;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = static_cast<DWORD>(sizeof(si));
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_dup.h;
  si.StartupInfo.hStdOutput = out_write.h;
  si.StartupInfo.hStdError = err_write.h;
  si.lpAttributeList = attrs;

  std::wstring command_line = wide(windows_command_line(argv));
  std::wstring environment = child_environment();
  const std::wstring application = wide(QDir::toNativeSeparators(program));
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(
      application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
      environment.empty() ? nullptr : environment.data(), nullptr, &si.StartupInfo, &pi);
  const DWORD create_error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // The child holds its own copies; ours must go so that reads see the end.
  out_write.reset();
  err_write.reset();
  in_dup.reset();
  if (!ok) {
    result.start_error = start_failed_text(argv[0], system_error_text(create_error));
    return result;
  }
  CloseHandle(pi.hThread);
  result.started = true;

  // Anonymous pipes have no overlapped reads: one thread per stream.
  Capture out, err;
  if (on_stdout) out.sink = &on_stdout;
  std::thread err_reader([&] { read_all(err_read.h, err); });
  read_all(out_read.h, out);
  err_reader.join();

  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  result.exit_code = static_cast<int>(code);
  // Unhandled exceptions end a process with their NTSTATUS error code.
  result.crashed = code >= 0x80000000u && code < 0xD0000000u;
  result.out = out.take();
  result.err = err.take();
  return result;
}

#else  // POSIX

namespace {

// Executable regular file found through PATH's absolute folders, or empty.
QByteArray find_program(const QString& name) {
  const QByteArray encoded = name.toUtf8();
  if (has_folder(name)) return encoded;
  const QByteArray path = qgetenv("PATH");
  for (const QByteArray& folder : path.split(':')) {
    if (!folder.startsWith('/')) continue;  // empty or relative: the current folder
    QByteArray candidate = folder;
    if (!candidate.endsWith('/')) candidate += '/';
    candidate += encoded;
    struct stat st;
    if (::stat(candidate.constData(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.constData(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// Keeps pipe ends off 0..2, where a dup2 onto the same number would leave
// close-on-exec set.
int high_fd(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = high_fd(fds[0]);
  fds[1] = high_fd(fds[1]);
#ifdef F_SETPIPE_SZ
  // Fewer, larger reads; the default 64 KiB is kept if the system refuses.
  ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
#endif
  return fds[0] >= 0 && fds[1] >= 0;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there now; false at the end of the stream (or an error).
bool read_some(int fd, Capture& capture) {
  for (;;) {
    qsizetype room = 0;
    char* at = capture.room(&room);
    const ssize_t got = ::read(fd, at, static_cast<size_t>(room));
    if (got > 0) {
      capture.took(got);
      return true;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

ProcessResult run_process(const QStringList& argv, const OutputSink& on_stdout) {
  ProcessResult result;
  if (argv.isEmpty()) {
    result.start_error = QStringLiteral("起動するコマンドがありません");
    return result;
  }
  const QByteArray program = find_program(argv[0]);
  if (program.isEmpty()) {
    result.start_error = not_found_text(argv[0]);
    return result;
  }

  std::vector<QByteArray> arg_bytes;
  arg_bytes.reserve(argv.size());
  for (const QString& a : argv) arg_bytes.push_back(a.toUtf8());
  std::vector<char*> child_argv;
  for (QByteArray& a : arg_bytes) child_argv.push_back(a.data());
  child_argv.push_back(nullptr);

  // Python ignores an empty PYTHONIOENCODING, so that counts as not set.
  std::vector<char*> child_env;
  bool has_encoding = false;
  static const char kName[] = "PYTHONIOENCODING=";
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, kName, sizeof(kName) - 1) == 0) {
      if ((*e)[sizeof(kName) - 1] == '\0') continue;
      has_encoding = true;
    }
    child_env.push_back(*e);
  }
  static char kDefaultEncoding[] = "PYTHONIOENCODING=utf-8";
  if (!has_encoding) child_env.push_back(kDefaultEncoding);
  child_env.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (!make_pipe(out_pipe) || !make_pipe(err_pipe)) {
    result.start_error = start_failed_text(argv[0], qt_error_string(errno));
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  // A worker thread's blocked signals and an ignored SIGPIPE would otherwise
  // carry over into the child.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attrs, &none);
  posix_spawnattr_setsigdefault(&attrs, &defaults);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int spawn_error = ::posix_spawn(&pid, program.constData(), &actions, &attrs,
                                        child_argv.data(), child_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (spawn_error != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    result.start_error = start_failed_text(argv[0], qt_error_string(spawn_error));
    return result;
  }
  result.started = true;

  // Both streams at once: a child blocked on a full stderr pipe while we wait
  // on its stdout would never finish.
  Capture captures[2];
  if (on_stdout) captures[0].sink = &on_stdout;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polled[2];
    int which[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polled[n] = {fds[i], POLLIN, 0};
      which[n++] = i;
    }
    if (::poll(polled, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!polled[k].revents) continue;
      const int i = which[k];
      if (!read_some(fds[i], captures[i])) close_fd(fds[i]);
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    result.exit_code = -1;  // reaped elsewhere: the outcome is unknown
  } else if (WIFSIGNALED(status)) {
    result.crashed = true;
    result.exit_code = WTERMSIG(status);
  } else {
    result.exit_code = WEXITSTATUS(status);
  }
  result.out = captures[0].take();
  result.err = captures[1].take();
  return result;
}

#endif

StepLog run_step(QStringView description, const QStringList& argv) {
  StepLogBuilder builder;
  const ProcessResult result =
      run_process(argv, [&builder](QByteArrayView bytes) { builder.add_output(bytes); });
  return builder.finish(description, result);
}
