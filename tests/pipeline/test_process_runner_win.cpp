// run_process() on Windows, against the fake python.exe: the command line
// the child gets, the search for python.exe, the child's environment and
// console, and pipes that stay with their own run.
#include <QDir>
#include <QFile>
#include <QTest>

#include <chrono>
#include <future>

#include "captured_run.h"
#include "pipeline/process_runner.h"
#include "test_support.h"

#include <windows.h>

using fake_python::Scenario;
using fake_python::Step;
using test_support::capture_process;
using test_support::TempFolder;

namespace {

const QString kPython = QStringLiteral("python");

QString fake_exe() { return QDir(test_support::fake_python_dir()).filePath(QStringLiteral("python.exe")); }

bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Compares two lists element by element, so that a failure names the element.
void compare_lists(const QStringList& actual, const QStringList& expected, const char* what) {
  for (qsizetype i = 0; i < std::min(actual.size(), expected.size()); ++i) {
    if (actual[i] != expected[i]) {
      QFAIL(qPrintable(QStringLiteral("%1, element %2: got [%3], expected [%4]")
                           .arg(QLatin1String(what))
                           .arg(i)
                           .arg(actual[i], expected[i])));
    }
  }
  QCOMPARE(actual.size(), expected.size());
}

}  // namespace

class TestProcessRunnerWin : public QObject {
  Q_OBJECT

  QString saved_path_;

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(test_support::use_fake_python(), "BRENVIK_FAKE_PYTHON_DIR is not set");
    saved_path_ = qEnvironmentVariable("PATH");
  }

  void cleanup() {
    fake_python::uninstall();
    test_support::set_env("PATH", saved_path_);
    test_support::unset_env("PYTHONIOENCODING");
    test_support::unset_env("PYTHONUNBUFFERED");
  }

  void arguments_reach_the_child_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("blanks") << QStringList{QStringLiteral("D:\\動画\\day 1.mp4"), QStringLiteral("  two  blanks  "),
                                           QStringLiteral("tab\there")};
    QTest::newRow("quotes") << QStringList{QStringLiteral("say \"hi\""), QStringLiteral("\""),
                                           QStringLiteral("\"\""), QStringLiteral("a \"b c\" d")};
    QTest::newRow("trailing backslashes")
        << QStringList{QStringLiteral("C:\\dir\\"), QStringLiteral("C:\\my dir\\"), QStringLiteral("a\\\\"),
                       QStringLiteral("\\"), QStringLiteral("x\\\\\"y\\")};
    QTest::newRow("percent") << QStringList{QStringLiteral("%PATH%"), QStringLiteral("100%"),
                                            QStringLiteral("%%")};
    QTest::newRow("caret and ampersand")
        << QStringList{QStringLiteral("a^b"), QStringLiteral("x & y"), QStringLiteral("&"),
                       QStringLiteral("|<>"), QStringLiteral("^\"^")};
    QTest::newRow("japanese") << QStringList{QStringLiteral("釣り シーバス"), QStringLiteral("Ｄ：＼全角　空白")};
    QTest::newRow("emoji") << QStringList{QStringLiteral("🎣"), QStringLiteral("魚 🐟 \"🎣\"")};
    QTest::newRow("empty arguments") << QStringList{QString(), QStringLiteral("x"), QString()};
    QTest::newRow("video path with everything")
        << QStringList{QStringLiteral("D:\\釣り 100% & ^ \"best\" 🎣\\")};
  }
  // The command line is built here and parsed by the child: both parsers on
  // Windows (the shell's CommandLineToArgvW and the C runtime's, which
  // python.exe uses) must give back exactly the arguments.
  void arguments_reach_the_child() {
    QFETCH(QStringList, args);
    TempFolder dir;
    test_support::install_scenario(Scenario(), dir);
    const QStringList argv = QStringList{kPython, QStringLiteral("C:\\Nerimoth\\srt_make.py")} + args;
    const ProcessResult r = capture_process(argv).result;
    QVERIFY2(r.started, qPrintable(r.start_error));
    QCOMPARE(r.exit_code, 0);
    const auto calls = test_support::read_fake_calls(test_support::calls_file(dir));
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].command_line, windows_command_line(argv));
    compare_lists(calls[0].argv, argv, "CommandLineToArgvW");
    if (QTest::currentTestFailed()) return;
    compare_lists(calls[0].crt_argv, argv, "C runtime");
  }

  // What is on PATH, in which folders; "found" is whether python.exe ran.
  void search_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("found");
    QTest::newRow("python.exe in a PATH folder") << QStringLiteral("exe") << true;
    QTest::newRow("python.exe in a quoted PATH folder with a blank") << QStringLiteral("quoted") << true;
    QTest::newRow("only python.bat on PATH") << QStringLiteral("bat") << false;
    QTest::newRow("python.bat before python.exe") << QStringLiteral("bat-then-exe") << true;
    QTest::newRow("python.exe only in the current folder") << QStringLiteral("cwd") << false;
    QTest::newRow("python.exe only in the program's folder") << QStringLiteral("program") << false;
    QTest::newRow("relative PATH folder") << QStringLiteral("relative") << false;
    QTest::newRow("a folder named python.exe") << QStringLiteral("dir") << false;
    QTest::newRow("empty PATH") << QStringLiteral("none") << false;
  }
  void search() {
    QFETCH(QString, layout);
    QFETCH(bool, found);
    TempFolder dir;
    const QString bin = dir.file(QStringLiteral("bin"));
    const QString spaced = dir.file(QStringLiteral("with blank"));
    const QString other = dir.file(QStringLiteral("other"));
    const QString work = dir.file(QStringLiteral("work"));
    for (const QString& d : {bin, spaced, other, work}) QVERIFY(QDir().mkpath(d));
    // A batch file that leaves a mark if anything ever runs it.
    const QString marker = dir.file(QStringLiteral("bat-ran"));
    const QByteArray bat = "@echo off\r\necho ran > \"" + QDir::toNativeSeparators(marker).toLocal8Bit() +
                           "\"\r\nexit /b 0\r\n";
    const QString program_copy =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("python.exe"));

    QString path = bin;
    if (layout == u"exe") QVERIFY(QFile::copy(fake_exe(), QDir(bin).filePath(QStringLiteral("python.exe"))));
    if (layout == u"quoted") {
      QVERIFY(QFile::copy(fake_exe(), QDir(spaced).filePath(QStringLiteral("python.exe"))));
      path = bin + u';' + u'"' + spaced + u'"';
    }
    if (layout == u"bat" || layout == u"bat-then-exe") {
      QFile f(QDir(bin).filePath(QStringLiteral("python.bat")));
      QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bat) == bat.size());
      f.close();
      if (layout == u"bat-then-exe") {
        QVERIFY(QFile::copy(fake_exe(), QDir(other).filePath(QStringLiteral("python.exe"))));
        path = bin + u';' + other;
      }
    }
    if (layout == u"cwd") QVERIFY(QFile::copy(fake_exe(), QDir(work).filePath(QStringLiteral("python.exe"))));
    if (layout == u"program") {
      QFile::remove(program_copy);
      QVERIFY(QFile::copy(fake_exe(), program_copy));
    }
    if (layout == u"relative") {
      QVERIFY(QDir().mkpath(QDir(work).filePath(QStringLiteral("rel"))));
      QVERIFY(QFile::copy(fake_exe(), QDir(work).filePath(QStringLiteral("rel/python.exe"))));
      path = QStringLiteral("rel;.");
    }
    if (layout == u"dir") QVERIFY(QDir().mkpath(QDir(bin).filePath(QStringLiteral("python.exe"))));
    if (layout == u"none") path.clear();

    const QString cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work));
    test_support::set_env("PATH", path);
    qputenv(fake_python::kEchoVar, "1");
    const auto [r, out, err] =
        capture_process({kPython, QStringLiteral("srt_make.py"), QStringLiteral("a.json")});
    qunsetenv(fake_python::kEchoVar);
    QDir::setCurrent(cwd);
    if (layout == u"program") QFile::remove(program_copy);

    QVERIFY(!QFileInfo::exists(marker));
    QCOMPARE(r.started, found);
    if (found) {
      QCOMPARE(r.exit_code, 0);
      QVERIFY2(out.startsWith("{\"argv\":[\"python\""), out.constData());
    } else {
      QVERIFY(r.start_error.startsWith(QStringLiteral("python が見つかりません")));
      QCOMPARE(r.start_error.endsWith(QStringLiteral("（バッチファイルは起動しません）")), layout == u"bat");
    }
  }

  // Added only when the inherited environment lacks a value; names are
  // compared without regard to case, as Windows does.
  void python_defaults_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");  // null: not set
    QTest::addColumn<QString>("child_sees");
    QTest::newRow("unset") << QStringLiteral("PYTHONIOENCODING") << QString() << QStringLiteral("utf-8");
    QTest::newRow("empty") << QStringLiteral("PYTHONIOENCODING") << QStringLiteral("") << QStringLiteral("utf-8");
    QTest::newRow("set") << QStringLiteral("PYTHONIOENCODING") << QStringLiteral("cp932")
                         << QStringLiteral("cp932");
    QTest::newRow("set in other case") << QStringLiteral("PythonIoEncoding") << QStringLiteral("utf-16")
                                       << QStringLiteral("utf-16");
    QTest::newRow("empty in other case") << QStringLiteral("pythonioencoding") << QStringLiteral("")
                                         << QStringLiteral("utf-8");
    QTest::newRow("unbuffered unset") << QStringLiteral("PYTHONUNBUFFERED") << QString() << QStringLiteral("1");
    QTest::newRow("unbuffered set in other case") << QStringLiteral("PythonUnbuffered") << QStringLiteral("x")
                                                  << QStringLiteral("x");
    QTest::newRow("unbuffered empty in other case") << QStringLiteral("pythonunbuffered") << QStringLiteral("")
                                                    << QStringLiteral("1");
  }
  void python_defaults() {
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, child_sees);
    const std::wstring wname = name.toStdWString();
    const std::wstring wvalue = value.toStdWString();
    SetEnvironmentVariableW(L"PYTHONIOENCODING", nullptr);
    SetEnvironmentVariableW(L"PYTHONUNBUFFERED", nullptr);
    if (!value.isNull()) QVERIFY(SetEnvironmentVariableW(wname.c_str(), wvalue.c_str()));
    TempFolder dir;
    test_support::install_scenario(Scenario(), dir);
    QVERIFY(capture_process({kPython, QStringLiteral("srt_make.py"), QStringLiteral("a.json")})
                .result.started);
    const auto calls = test_support::read_fake_calls(test_support::calls_file(dir));
    QCOMPARE(calls.size(), 1);
    const bool encoding = name.compare(QStringLiteral("PYTHONIOENCODING"), Qt::CaseInsensitive) == 0;
    const auto& seen = encoding ? calls[0].python_io_encoding : calls[0].python_unbuffered;
    QCOMPARE(seen.value_or(QStringLiteral("<unset>")), child_sees);
    // The other one gets its default alongside.
    const auto& other = encoding ? calls[0].python_unbuffered : calls[0].python_io_encoding;
    QCOMPARE(other.value_or(QStringLiteral("<unset>")), encoding ? QStringLiteral("1") : QStringLiteral("utf-8"));
    // Our own environment is left as it was.
    QCOMPARE(test_support::env_is_set(qPrintable(name.toUpper())), !value.isNull());
  }

  // The step runs without a console window of its own. First the fake is
  // started with a console of its own, to show that it sees one when there is.
  void child_has_no_console() {
    TempFolder dir;
    test_support::install_scenario(Scenario(), dir);
    std::wstring line = QStringLiteral("python srt_make.py control.json").toStdWString();
    const std::wstring exe = fake_exe().toStdWString();
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    QVERIFY(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                           nullptr, nullptr, &si, &pi));
    WaitForSingleObject(pi.hProcess, 20000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    auto calls = test_support::read_fake_calls(test_support::calls_file(dir));
    QCOMPARE(calls.size(), 1);
    if (!calls[0].console && running_under_wine()) {
      // Wine's consoles have no window handle to give, so there is nothing
      // to tell apart here; on Windows the control must see its window.
      QSKIP("under Wine a console has no window: GetConsoleWindow() cannot tell");
    }
    QVERIFY2(calls[0].console, "the fake does not see a console it was given");

    QVERIFY(capture_process({kPython, QStringLiteral("srt_make.py"), QStringLiteral("a.json")})
                .result.started);
    calls = test_support::read_fake_calls(test_support::calls_file(dir));
    QCOMPARE(calls.size(), 2);
    QVERIFY(!calls[1].console);
  }

  // A long step of one run must not hold the pipes of another: run A is held,
  // run B starts and is held too, A is let go. A must end while B still runs;
  // had B's child inherited A's write ends, A would wait for B.
  void pipes_stay_with_their_run() {
    TempFolder dir;
    const QString started_a = dir.file(QStringLiteral("started-a"));
    const QString started_b = dir.file(QStringLiteral("started-b"));
    const QString release_a = dir.file(QStringLiteral("release-a"));
    const QString release_b = dir.file(QStringLiteral("release-b"));
    Scenario s;
    s.on(Step::SrtMake).video(QStringLiteral("a")).touch(started_a).wait_for(release_a).out("a done\n");
    s.on(Step::SrtMake).video(QStringLiteral("b")).touch(started_b).wait_for(release_b).out("b done\n");
    test_support::install_scenario(s, dir);
    const auto call = [](const char* stem) {
      return QStringList{kPython, QStringLiteral("C:\\Nerimoth\\srt_make.py"),
                         QStringLiteral("D:\\v\\output\\%1.json").arg(QLatin1String(stem))};
    };
    auto a = std::async(std::launch::async, [&] { return capture_process(call("a")); });
    QVERIFY(test_support::wait_for_file(started_a));
    auto b = std::async(std::launch::async, [&] { return capture_process(call("b")); });
    QVERIFY(test_support::wait_for_file(started_b));
    test_support::touch_file(release_a);
    const bool a_ended = a.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const bool b_still_running = b.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    test_support::touch_file(release_b);
    const auto rb = b.get();
    QVERIFY2(a_ended, "run A waited for run B's child");
    QVERIFY(b_still_running);
    QCOMPARE(a.get().out, QByteArray("a done\n"));
    QCOMPARE(rb.out, QByteArray("b done\n"));
  }
};

QTEST_GUILESS_MAIN(TestProcessRunnerWin)
#include "test_process_runner_win.moc"
