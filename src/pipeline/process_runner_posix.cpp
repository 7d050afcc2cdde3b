// The step runner on Linux and other POSIX systems: posix_spawn, both pipes
// read with poll() on the calling thread.
#include "pipeline/process_runner.h"
#include "pipeline/process_runner_internal.h"

#include <QByteArray>

#include <cstring>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace process_detail;

namespace {

// A name with a folder in it is taken as it is; only bare names are searched.
bool has_folder(const QString& program) { return program.contains(u'/'); }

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

ProcessResult process_detail::spawn_and_wait(const QStringList& argv, const OutputSink& on_stdout,
                                             const OutputSink& on_stderr) {
  ProcessResult result;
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
  if (on_stderr) captures[1].sink = &on_stderr;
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

