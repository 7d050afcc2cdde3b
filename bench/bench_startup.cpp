// Start-up cost of the main window against a bare Qt window: time from process
// start to the first frame, and resident memory once that frame is out.
// Goal: at most 1.5 times the bare window for both.
//
// Each sample is a fresh child process (this program run again in a child
// mode), so every sample pays the real exec, dynamic linking, platform plug-in
// and font set-up. Both modes run the same executable, so they load the same
// libraries. The parent reads the monotonic clock just before posix_spawn and
// passes it in; the child reports its figures against that instant.
//
// "First frame" is the end of the first expose or update-request event of the
// top-level window during which the top-level widget received its paint event:
// Qt paints the whole widget tree and flushes the backing store to the
// platform synchronously inside that event, so at that point the frame has been
// handed to the display server (X11: image put on the connection; offscreen:
// copied into the offscreen backing image). Whether the server has already
// composed it is not waited for.
//
// Usage: bench_startup [runs] [--diag] [--maps]
//   runs    samples per mode (default 10), modes alternate so that drift hits all alike
//   --diag  also run diagnostic modes that add one ingredient of the main
//           window at a time to the bare window
//   --maps  instead, list the largest resident mappings of one app and one bare child
// Run under `xvfb-run -a` and with QT_QPA_PLATFORM=offscreen.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/platform.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/subtitle_tool.h"
#include "ui/fonts.h"

extern char** environ;

namespace {

// CLOCK_MONOTONIC in libstdc++: one time base across the parent and its children.
long long monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// kB values of a few fields of /proc/self/status.
std::map<std::string, long> proc_status_kb() {
  std::map<std::string, long> out;
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return out;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    char key[64];
    long value = 0;
    if (std::sscanf(line, "%63[^:]: %ld kB", key, &value) == 2) out[key] = value;
  }
  std::fclose(f);
  return out;
}

// Resident kB per mapped file (anonymous memory under its kind), largest first.
std::vector<std::pair<long, std::string>> resident_by_mapping() {
  std::map<std::string, long> by_name;
  FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return {};
  char line[4096];
  std::string current;
  while (std::fgets(line, sizeof line, f)) {
    long kb = 0;
    if (std::sscanf(line, "Rss: %ld kB", &kb) == 1) {
      by_name[current] += kb;
      continue;
    }
    // A mapping header "start-end perms offset dev inode [path]"; field lines
    // ("Rss:", "Private_Dirty:", ...) have a colon at the end of their first word.
    char first[64];
    int consumed = 0;
    if (std::sscanf(line, "%63s %*s %*s %*s %*s%n", first, &consumed) == 1 && consumed > 0 &&
        std::strchr(first, '-') && first[std::strlen(first) - 1] != ':') {
      std::string rest = line + consumed;
      const auto b = rest.find_first_not_of(" \t\n");
      const auto e = rest.find_last_not_of(" \t\n");
      current = b == std::string::npos ? "[anonymous]" : rest.substr(b, e - b + 1);
    }
  }
  std::fclose(f);
  std::vector<std::pair<long, std::string>> out;
  for (const auto& [name, kb] : by_name) out.emplace_back(kb, name);
  std::sort(out.rbegin(), out.rend());
  return out;
}

// ---------------------------------------------------------------- child side

// The phases a child passes through, in microseconds since the parent's spawn.
struct ChildClock {
  long long t0 = 0;
  std::vector<std::pair<const char*, long long>> marks;
  void mark(const char* name) { marks.emplace_back(name, (monotonic_ns() - t0) / 1000); }
};

ChildClock g_clock;

[[noreturn]] void report_and_exit() {
  g_clock.mark("frame");
  const auto st = proc_status_kb();
  if (std::getenv("BENCH_STARTUP_MAPS")) {
    const auto maps = resident_by_mapping();
    for (std::size_t i = 0; i < maps.size() && i < 14; ++i) {
      std::printf("MAP %7ld kB  %s\n", maps[i].first, maps[i].second.c_str());
    }
    std::fflush(stdout);
  }
  // Formatted into a fixed buffer: one write, no allocation after the frame.
  char line[1024];
  int used = std::snprintf(line, sizeof line, "RESULT");
  auto put = [&](const char* name, long long value) {
    if (used < int(sizeof line))
      used += std::snprintf(line + used, sizeof line - std::size_t(used), " %s=%lld", name, value);
  };
  for (const auto& [name, us] : g_clock.marks) put(name, us);
  for (const char* key : {"VmRSS", "RssAnon", "RssFile", "VmHWM"}) {
    const auto it = st.find(key);
    put(key, it == st.end() ? -1 : it->second);
  }
  if (used < int(sizeof line) - 1) line[used++] = '\n';
  (void)!::write(STDOUT_FILENO, line, std::size_t(std::min(used, int(sizeof line))));
  // Nothing after the frame is of interest; skip the teardown.
  std::_Exit(0);
}

// Watches, application-wide, for the event of the top-level window that
// produced the first frame. Installed before show() because some platforms
// expose the window while show() runs.
class FirstFrameWatch : public QObject {
 public:
  explicit FirstFrameWatch(QWidget* top) : top_(top) { qApp->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto type = event->type();
    if (watched == top_) {
      if (type == QEvent::Paint) painted_ = true;
      return false;
    }
    if (type != QEvent::Expose && type != QEvent::UpdateRequest) return false;
    if (watched != top_->windowHandle()) return false;
    // Let the window handle the event now (paint and flush), then look back.
    painted_ = false;
    static_cast<QObject*>(watched)->event(event);
    if (painted_) report_and_exit();
    return true;  // already handled above
  }

 private:
  QWidget* top_;
  bool painted_ = false;
};

// Ingredients of the diagnostic modes, added to the bare window one at a time.
void build_bare(QWidget* root, const QString& text) {
  root->resize(700, 780);
  auto* layout = new QVBoxLayout(root);
  layout->addWidget(new QLabel(text, root));
}

// One label per font variant of the main window, with a text it shows in that variant.
enum class FontVariant { as_app, no_bold, one_font, no_missing_family };

void add_app_texts(QWidget* root, bool with_emoji, FontVariant variant = FontVariant::as_app) {
  struct Text {
    QFont font;
    const char16_t* emoji;
    const char16_t* text;
  };
  const Text texts[] = {
      {ui_font(14, true), u"🎣  ", u"Brenvik 字幕自動生成ツール"},
      {ui_font(9), u"📁 ", u"フォルダを選択"},
      {ui_font(9), u"🗑 ", u"全てクリア"},
      {ui_font(9), u"🔍  ", u"HELP検索（例：エラーが出た、ファイルの追加方法）"},
      {ui_font(9), u"📖 ", u"使用マニュアル"},
      {ui_font(9), u"💻 ", u"動作環境"},
      {ui_font(8), u"", u"v1.1.0 動画ファイルを選択してください"},
      {ui_font(10, true), u"", u"動画ファイルの選択"},
      {ui_font(11, true), u"▶  ", u"字幕追加を開始"},
      {ui_font(10), u"⏸ ", u"一時停止"},
      {log_font(8), u"", u"処理ログ"},
  };
  for (const Text& t : texts) {
    const QString text =
        (with_emoji ? QString::fromUtf16(t.emoji) : QString()) + QString::fromUtf16(t.text);
    auto* label = new QLabel(text, root);
    QFont font = t.font;
    if (variant == FontVariant::no_bold) font.setBold(false);
    if (variant == FontVariant::one_font) font = ui_font(9);
    if (variant == FontVariant::no_missing_family) {
      QStringList families = font.families();
      families.removeAll(QStringLiteral("Yu Gothic UI"));
      families.removeAll(QStringLiteral("Consolas"));
      font.setFamilies(families);
    }
    label->setFont(font);
    root->layout()->addWidget(label);
  }
}

int run_child(const std::string& mode, long long t0, int argc, char** argv) {
  g_clock.t0 = t0;
  g_clock.mark("main");
  QApplication qapp(argc, argv);
  g_clock.mark("qapp");

  QTemporaryDir program_dir;  // settings of the "app" mode live here, not next to the program
  static DesktopPlatform platform;
  auto* root = new QWidget;

  if (mode == "app") {
    init_program_constants();
    init_settings_file(program_dir.path());
    g_clock.mark("consts");
    install_japanese_translation();
    g_clock.mark("translation");
    auto* app = new SubtitleTool(root, platform);
    hook_close_request(root, app, platform);
    g_clock.mark("build");
  } else if (mode == "bare") {
    build_bare(root, QStringLiteral("Hello"));
    g_clock.mark("build");
  } else if (mode == "bare-ja") {
    // The bare window with Japanese text in the default font: the cost of CJK fallback.
    build_bare(root, WINDOW_TITLE);
    g_clock.mark("build");
  } else if (mode == "bare-appfonts" || mode == "bare-appfonts-emoji") {
    // The bare window with the main window's texts in its fonts, sizes and
    // weights; with or without the emoji some of those texts begin with.
    build_bare(root, QStringLiteral("Hello"));
    const bool emoji = mode == "bare-appfonts-emoji";
    add_app_texts(root, emoji);
    g_clock.mark("build");
  } else if (mode == "bare-appfonts-emoji-nobold" || mode == "bare-onefont-emoji" ||
             mode == "bare-appfonts-emoji-nofirst") {
    // The same texts with one thing about their fonts changed: no bold; all in
    // one size and weight; without the first families, which Linux lacks.
    build_bare(root, QStringLiteral("Hello"));
    add_app_texts(root, true,
                  mode == "bare-appfonts-emoji-nobold" ? FontVariant::no_bold
                  : mode == "bare-onefont-emoji"       ? FontVariant::one_font
                                                       : FontVariant::no_missing_family);
    g_clock.mark("build");
  } else if (mode == "bare-sheets") {
    // The bare window with one style sheet per widget, like the main window, in ASCII text.
    build_bare(root, QStringLiteral("Hello"));
    for (int i = 0; i < 30; ++i) {
      auto* l = new QLabel(QStringLiteral("label %1").arg(i), root);
      l->setObjectName(QStringLiteral("l%1").arg(i));
      l->setStyleSheet(
          QStringLiteral("#l%1 { background-color: #112240; color: #e0f2fe; padding: 4px 8px; }")
              .arg(i));
      root->layout()->addWidget(l);
    }
    g_clock.mark("build");
  } else if (mode == "bare-translation") {
    install_japanese_translation();
    g_clock.mark("translation");
    build_bare(root, QStringLiteral("Hello"));
    g_clock.mark("build");
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }

  new FirstFrameWatch(root);
  root->show();
  g_clock.mark("show");
  // A platform that never exposes the window must not hang the parent.
  QTimer::singleShot(30000, [] {
    std::fputs("TIMEOUT\n", stdout);
    std::fflush(stdout);
    std::_Exit(3);
  });
  return qapp.exec();
}

// --------------------------------------------------------------- parent side

struct Sample {
  std::map<std::string, long long> values;  // phase marks in µs, memory in kB
};

// Runs one child and parses its RESULT line; false on failure.
bool run_one(const char* exe, const std::string& mode, Sample* sample, std::string* error,
             std::string* raw = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) {
    *error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Qt's warnings go into the same pipe: shown only when a child fails.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);

  std::string exe_copy = exe;
  std::string child_flag = "--child";
  std::string mode_copy = mode;
  char t0_text[32];
  char* child_argv[] = {exe_copy.data(), child_flag.data(), mode_copy.data(), t0_text, nullptr};
  // Read last, so that preparing the call does not count.
  std::snprintf(t0_text, sizeof t0_text, "%lld", monotonic_ns());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe, &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    *error = std::string("posix_spawn: ") + std::strerror(rc);
    return false;
  }

  std::string output;
  char buffer[4096];
  const long long deadline = monotonic_ns() + 60'000'000'000LL;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int left_ms = int(std::max(0LL, (deadline - monotonic_ns()) / 1'000'000));
    if (left_ms == 0 || ::poll(&p, 1, left_ms) <= 0) {
      ::kill(pid, SIGKILL);
      output += "\n(no answer within 60 s)";
      break;
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, std::size_t(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  if (raw) *raw = output;
  const auto at = output.find("RESULT");
  if (at == std::string::npos) {
    *error = "child " + mode + " gave no result: " + output;
    return false;
  }
  const std::string line = output.substr(at, output.find('\n', at) - at);
  std::size_t pos = 7;
  while (pos < line.size()) {
    const std::size_t end = std::min(line.find(' ', pos), line.size());
    const std::string item = line.substr(pos, end - pos);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos)
      sample->values[item.substr(0, eq)] = std::stoll(item.substr(eq + 1));
    pos = end + 1;
  }
  return true;
}

double median(std::vector<long long> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? double(v[n / 2]) : (double(v[n / 2 - 1]) + double(v[n / 2])) / 2.0;
}

double median_of(const std::vector<Sample>& samples, const std::string& key) {
  std::vector<long long> v;
  for (const Sample& s : samples) {
    const auto it = s.values.find(key);
    if (it != s.values.end()) v.push_back(it->second);
  }
  return median(v);
}

// Median duration between consecutive phase marks, in ms.
void print_phases(const std::string& mode, const std::vector<Sample>& samples) {
  static const char* const kOrder[] = {"main",  "qapp", "consts", "translation",
                                       "build", "show", "frame"};
  std::printf("  %-28s", mode.c_str());
  const char* previous = nullptr;
  for (const char* phase : kOrder) {
    if (median_of(samples, phase) == 0 && std::strcmp(phase, "main") != 0) continue;
    const double at = median_of(samples, phase);
    const double since = previous ? at - median_of(samples, previous) : at;
    std::printf(" %s +%.1f", phase, since / 1000.0);
    previous = phase;
  }
  std::printf("\n");
}

// The largest resident mappings of one app and one bare child.
int print_maps(const char* exe) {
  ::setenv("BENCH_STARTUP_MAPS", "1", 1);
  for (const char* mode : {"app", "bare"}) {
    Sample s;
    std::string error;
    std::string raw;
    if (!run_one(exe, mode, &s, &error, &raw)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::printf("largest resident mappings, %s (VmRSS %lld kB)\n", mode, s.values["VmRSS"]);
    std::size_t pos = 0;
    while ((pos = raw.find("MAP ", pos)) != std::string::npos) {
      const std::size_t end = raw.find('\n', pos);
      std::printf("  %s\n", raw.substr(pos + 4, end - pos - 4).c_str());
      pos = end;
    }
  }
  ::unsetenv("BENCH_STARTUP_MAPS");
  return 0;
}

int run_parent(const char* exe, int runs, bool diag) {
  std::vector<std::string> modes = {"app", "bare"};
  if (diag) {
    for (const char* m :
         {"bare-ja", "bare-appfonts", "bare-appfonts-emoji", "bare-appfonts-emoji-nobold",
          "bare-onefont-emoji", "bare-appfonts-emoji-nofirst", "bare-sheets", "bare-translation"}) {
      modes.push_back(m);
    }
  }
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  const char* display = std::getenv("DISPLAY");
  std::printf("platform: QT_QPA_PLATFORM=%s DISPLAY=%s, %d runs per mode\n", qpa ? qpa : "(unset)",
              display ? display : "(unset)", runs);

  // One throw-away round so that the first sample does not pay for a cold disk cache.
  for (const std::string& mode : modes) {
    Sample s;
    std::string error;
    if (!run_one(exe, mode, &s, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }

  std::map<std::string, std::vector<Sample>> samples;
  for (int r = 0; r < runs; ++r) {
    // Alternate the order so that neither mode always runs right after the other.
    std::vector<std::string> order = modes;
    if (r % 2) std::reverse(order.begin(), order.end());
    for (const std::string& mode : order) {
      Sample s;
      std::string error;
      if (!run_one(exe, mode, &s, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
      samples[mode].push_back(std::move(s));
    }
  }

  std::printf("\nmedians (time since spawn to first frame; memory after it)\n");
  std::printf("  %-28s %10s %10s %10s %10s %10s\n", "mode", "frame ms", "VmRSS kB", "RssAnon",
              "RssFile", "VmHWM");
  for (const std::string& mode : modes) {
    const auto& s = samples[mode];
    std::printf("  %-28s %10.1f %10.0f %10.0f %10.0f %10.0f\n", mode.c_str(),
                median_of(s, "frame") / 1000.0, median_of(s, "VmRSS"), median_of(s, "RssAnon"),
                median_of(s, "RssFile"), median_of(s, "VmHWM"));
  }
  std::printf("\nphases (median ms spent since the previous mark)\n");
  for (const std::string& mode : modes) print_phases(mode, samples[mode]);

  const double time_ratio =
      median_of(samples["app"], "frame") / median_of(samples["bare"], "frame");
  const double mem_ratio = median_of(samples["app"], "VmRSS") / median_of(samples["bare"], "VmRSS");
  std::printf("\nratio app / bare, time:   %.2f  (goal <= 1.50 %s)\n", time_ratio,
              time_ratio <= 1.5 ? "met" : "MISSED");
  std::printf("ratio app / bare, VmRSS:  %.2f  (goal <= 1.50 %s)\n", mem_ratio,
              mem_ratio <= 1.5 ? "met" : "MISSED");
  if (diag) {
    std::printf("\ndiagnostic modes against bare (time / VmRSS)\n");
    for (std::size_t i = 2; i < modes.size(); ++i) {
      std::printf("  %-28s %.2f / %.2f\n", modes[i].c_str(),
                  median_of(samples[modes[i]], "frame") / median_of(samples["bare"], "frame"),
                  median_of(samples[modes[i]], "VmRSS") / median_of(samples["bare"], "VmRSS"));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
    return run_child(argv[2], std::atoll(argv[3]), argc, argv);
  }
  int runs = 10;
  bool diag = false;
  bool maps = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--diag") == 0) {
      diag = true;
    } else if (std::strcmp(argv[i], "--maps") == 0) {
      maps = true;
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  // The executable itself, independent of how and from where it was called.
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    std::fprintf(stderr, "cannot find my own executable\n");
    return 1;
  }
  exe[n] = '\0';
  if (maps) return print_maps(exe);
  return run_parent(exe, runs, diag);
}
