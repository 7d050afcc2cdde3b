// The Linux desktop session against a private D-Bus bus that the test starts
// itself: stand-ins for logind's and the session's inhibitors serve on it,
// and a listener takes down the launcher signals. Both the "system" and the
// "session" connection of the session under test go to this one bus, so the
// test controls every service the session may ask.
#include <poll.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>
#include <QWidget>

#include "app/desktop_session/desktop_session_dbus.h"
#include "app_fixture.h"
#include "run_texts.h"
#include "test_support.h"

using fake_python::Step;
using test_support::TempFolder;

namespace {

using test_support::kLong;

// A message bus of the test's own, ended with the test.
class PrivateBus {
 public:
  PrivateBus() {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
      error_ = QStringLiteral("dbus-daemon not found (Debian: dbus-daemon)");
      return;
    }
    const QString config = dir_.filePath(QStringLiteral("bus.conf"));
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly)) {
      error_ = QStringLiteral("cannot write ") + config;
      return;
    }
    f.write(
        QStringLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:dir=%1</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n")
            .arg(dir_.path())
            .toUtf8());
    f.close();
    daemon_.start(daemon, {QStringLiteral("--config-file=") + config,
                           QStringLiteral("--print-address"), QStringLiteral("--nofork")});
    if (!daemon_.waitForStarted(kLong)) {
      error_ = QStringLiteral("dbus-daemon did not start");
      return;
    }
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (!out.contains('\n') && waited.elapsed() < kLong &&
           daemon_.state() == QProcess::Running) {
      daemon_.waitForReadyRead(100);
      out += daemon_.readAllStandardOutput();
    }
    address_ = QString::fromUtf8(out.left(out.indexOf('\n'))).trimmed();
    if (address_.isEmpty()) error_ = QStringLiteral("dbus-daemon printed no address");
  }
  ~PrivateBus() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    daemon_.kill();
    daemon_.waitForFinished(kLong);
  }
  const QString& error() const { return error_; }
  // A connection of its own to the bus.
  QDBusConnection connect(const QString& name) {
    names_ << name;
    return QDBusConnection::connectToBus(address_, name);
  }

 private:
  QTemporaryDir dir_;
  QProcess daemon_;
  QString address_;
  QString error_;
  QStringList names_;
};

// logind's manager, as far as inhibitors go: hands out the writing end of a
// pipe and holds the reading end, as logind does; the inhibitor is held while
// any copy of the writing end is open.
class LogindStandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  ~LogindStandIn() override {
    for (const int fd : read_ends_) ::close(fd);
  }
  QStringList requests;
  // How many inhibitors are held now.
  int held() {
    QList<int> open;
    for (const int fd : read_ends_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)) {
        ::close(fd);
      } else {
        open << fd;
      }
    }
    read_ends_ = open;
    return int(read_ends_.size());
  }

 public Q_SLOTS:
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                  const QString& mode) {
    requests << QStringList{what, who, why, mode}.join(u'|');
    int fds[2];
    if (::pipe(fds) != 0) return {};
    read_ends_ << fds[0];
    QDBusUnixFileDescriptor handed(fds[1]);  // a copy of its own
    ::close(fds[1]);
    return handed;
  }

 private:
  QList<int> read_ends_;
};

// The session's power management inhibitor (KDE, Xfce and others).
class PowerStandIn : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.PowerManagement.Inhibit")

 public:
  QSet<uint> held;
  int taken = 0;

 public Q_SLOTS:
  uint Inhibit(const QString&, const QString&) {
    held.insert(++taken);
    return uint(taken);
  }
  void UnInhibit(uint cookie) { held.remove(cookie); }
};

// Takes down every launcher signal: "0.125 shown", "0 hidden urgent".
class LauncherListener : public QObject {
  Q_OBJECT

 public:
  QStringList updates;
  QStringList uris;

 public Q_SLOTS:
  void update(const QString& uri, const QVariantMap& properties) {
    uris << uri;
    QString u =
        QString::number(properties.value(QStringLiteral("progress")).toDouble(), 'g', 4) +
        (properties.value(QStringLiteral("progress-visible")).toBool() ? QStringLiteral(" shown")
                                                                       : QStringLiteral(" hidden"));
    if (properties.value(QStringLiteral("urgent")).toBool()) u += QStringLiteral(" urgent");
    if (properties.size() != 3) u += QStringLiteral(" (unexpected keys)");
    updates << u;
  }
};

QString shown(int done, int total) {
  return QString::number(double(done) / double(total), 'g', 4) + QStringLiteral(" shown");
}

// The bus with its stand-ins registered as asked, and a listener.
struct Desktop {
  PrivateBus bus;
  LogindStandIn logind;
  PowerStandIn power;
  LauncherListener listener;
  QDBusConnection services{QString()};
  QDBusConnection client{QString()};
  QDBusConnection listening{QString()};

  bool setup(bool with_logind, bool with_power) {
    if (!bus.error().isEmpty()) return false;
    services = bus.connect(QStringLiteral("services"));
    client = bus.connect(QStringLiteral("client"));
    listening = bus.connect(QStringLiteral("listener"));
    if (!services.isConnected() || !client.isConnected() || !listening.isConnected()) return false;
    if (with_logind && (!services.registerService(QStringLiteral("org.freedesktop.login1")) ||
                        !services.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                                 QDBusConnection::ExportAllSlots)))
      return false;
    if (with_power &&
        (!services.registerService(QStringLiteral("org.freedesktop.PowerManagement.Inhibit")) ||
         !services.registerObject(QStringLiteral("/org/freedesktop/PowerManagement/Inhibit"),
                                  &power, QDBusConnection::ExportAllSlots)))
      return false;
    return listening.connect(
        QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
        QStringLiteral("Update"), &listener, SLOT(update(QString, QVariantMap)));
  }
  std::unique_ptr<DBusDesktopSession> session(QWidget* window) const {
    return std::make_unique<DBusDesktopSession>(window, client, client,
                                                QString::fromLatin1(LAUNCHER_APP_URI));
  }
};

}  // namespace

class TestDesktopSessionDBus : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY2(test_support::use_fake_python(), "BRENVIK_FAKE_PYTHON_DIR is not set");
  }
  void cleanup() { fake_python::uninstall(); }

  void inhibitHeldExactlyWhileTheRunGoesOn();
  void inhibitFromWhicheverServiceAnswers_data();
  void inhibitFromWhicheverServiceAnswers();
};

void TestDesktopSessionDBus::inhibitHeldExactlyWhileTheRunGoesOn() {
  Desktop d;
  QVERIFY2(d.setup(true, true), qPrintable(d.bus.error()));

  TempFolder tmp;
  AppFixture fx;
  DBusDesktopSession* session = nullptr;
  fx.platform.desktop_factory = [&](QWidget* window) {
    auto made = d.session(window);
    session = made.get();
    return made;
  };
  SubtitleTool& app = fx.start();
  QVERIFY(session);
  fx.platform.files_answers.push_back({tmp.write_file(QStringLiteral("videos/a.mp4")),
                                       tmp.write_file(QStringLiteral("videos/b.mp4"))});
  app._add_files();
  fake_python::Scenario scenario;
  Holds holds(tmp);
  const Hold a_step2 = holds.hold(scenario.on(Step::SrtMake).video("a"));
  scenario.on(Step::SrtMake).video("b").exit(1);
  test_support::install_scenario(scenario, tmp);
  auto release_all = qScopeGuard([&] { holds.release_all(); });

  QCOMPARE(d.logind.held(), 0);
  app._start_processing();
  app.settle_start_checks();
  QVERIFY(QTest::qWaitFor([&] { return session->pending_answers() == 0; }, kLong));
  QCOMPARE(d.logind.held(), 1);
  QCOMPARE(d.logind.requests,
           QStringList{QStringLiteral("idle|Brenvik 字幕自動生成ツール|字幕の一括処理中|block")});
  QCOMPARE(session->held(), QStringLiteral("logind"));
  QVERIFY(d.power.held.isEmpty());

  QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(a_step2.started); }, kLong));
  app.flush_ui_updates();
  app._toggle_pause();
  QTRY_COMPARE_WITH_TIMEOUT(d.logind.held(), 0, kLong);
  app._toggle_pause();
  QTRY_COMPARE_WITH_TIMEOUT(d.logind.held(), 1, kLong);
  QCOMPARE(d.logind.requests.size(), 2);

  Holds::release(a_step2);
  QVERIFY(QTest::qWaitFor([&] { return !app.is_running; }, kLong));
  app.join_worker();
  QTRY_COMPARE_WITH_TIMEOUT(d.logind.held(), 0, kLong);
  QCOMPARE(session->held(), QString());

  // Paused or not, the launcher has only the share; a failed video's steps
  // count as ended; the end hides it and, the window not being active, calls.
  const QStringList expected{shown(0, 8),
                             shown(1, 8),
                             shown(1, 8),
                             shown(1, 8),
                             shown(2, 8),
                             shown(3, 8),
                             shown(4, 8),
                             shown(5, 8),
                             shown(8, 8),
                             QStringLiteral("0 hidden"),
                             QStringLiteral("0 hidden urgent")};
  QTRY_COMPARE_WITH_TIMEOUT(d.listener.updates.size(), expected.size(), kLong);
  QCOMPARE(d.listener.updates, expected);
  QCOMPARE(QSet<QString>(d.listener.uris.begin(), d.listener.uris.end()),
           QSet<QString>{QStringLiteral("application://brenvik-subtitle-tool.desktop")});

  // Coming back to the window ends the call.
  fx.root->show();
  fx.root->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(fx.root.get()));
  QTRY_COMPARE_WITH_TIMEOUT(d.listener.updates.size(), expected.size() + 1, kLong);
  QCOMPARE(d.listener.updates.last(), QStringLiteral("0 hidden"));
}

void TestDesktopSessionDBus::inhibitFromWhicheverServiceAnswers_data() {
  QTest::addColumn<bool>("with_bus");
  QTest::addColumn<bool>("with_logind");
  QTest::addColumn<bool>("with_power");
  QTest::addColumn<QString>("held");
  QTest::newRow("logind first") << true << true << true << "logind";
  QTest::newRow("session power management where logind is missing")
      << true << false << true << "power-management";
  QTest::newRow("no service") << true << false << false << "";
  QTest::newRow("no bus") << false << false << false << "";
}

void TestDesktopSessionDBus::inhibitFromWhicheverServiceAnswers() {
  QFETCH(bool, with_bus);
  QFETCH(bool, with_logind);
  QFETCH(bool, with_power);
  QFETCH(QString, held);
  Desktop d;
  QVERIFY2(d.setup(with_logind, with_power), qPrintable(d.bus.error()));
  QWidget window;
  std::unique_ptr<DBusDesktopSession> session;
  if (with_bus) {
    session = d.session(&window);
  } else {
    const QDBusConnection none = QDBusConnection::connectToBus(
        QStringLiteral("unix:path=/nonexistent/brenvik-bus"), QStringLiteral("nobus"));
    QVERIFY(!none.isConnected());
    session = std::make_unique<DBusDesktopSession>(&window, none, none,
                                                   QString::fromLatin1(LAUNCHER_APP_URI));
  }
  auto held_by_stand_ins = [&] { return d.logind.held() + int(d.power.held.size()); };

  session->keep_awake(true);
  QVERIFY(QTest::qWaitFor([&] { return session->pending_answers() == 0; }, kLong));
  QCOMPARE(session->held(), held);
  QCOMPARE(held_by_stand_ins(), held.isEmpty() ? 0 : 1);
  // Neither of these may fail without a bus or a service.
  session->show_progress({TaskbarProgress::State::Normal, 1, 4});
  session->request_attention();
  session->keep_awake(false);
  QCOMPARE(session->held(), QString());
  QTRY_COMPARE_WITH_TIMEOUT(held_by_stand_ins(), 0, kLong);

  // Let go before the answer came: the late inhibitor is given back at once.
  session->keep_awake(true);
  session->keep_awake(false);
  QVERIFY(QTest::qWaitFor([&] { return session->pending_answers() == 0; }, kLong));
  QCOMPARE(session->held(), QString());
  QTRY_COMPARE_WITH_TIMEOUT(held_by_stand_ins(), 0, kLong);
  // logind's answer came too late and was closed; where logind is missing,
  // its error came after the release and nothing further was asked.
  QCOMPARE(d.logind.requests.size(), with_logind ? 2 : 0);
  QCOMPARE(d.power.taken, held == u"power-management" ? 1 : 0);

  // A session that goes while holding lets go too.
  session->keep_awake(true);
  QVERIFY(QTest::qWaitFor([&] { return session->pending_answers() == 0; }, kLong));
  session.reset();
  QTRY_COMPARE_WITH_TIMEOUT(held_by_stand_ins(), 0, kLong);
}

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  TestDesktopSessionDBus test;
  return QTest::qExec(&test, argc, argv);
}

#include "test_desktop_session_dbus.moc"
