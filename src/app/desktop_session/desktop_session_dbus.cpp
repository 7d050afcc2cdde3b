#include "app/desktop_session/desktop_session_dbus.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEvent>
#include <QVariantMap>
#include <QWidget>

namespace {

const QString kWho = QStringLiteral("Brenvik 字幕自動生成ツール");
const QString kWhy = QStringLiteral("字幕の一括処理中");

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindInterface = QStringLiteral("org.freedesktop.login1.Manager");

const QString kPowerService = QStringLiteral("org.freedesktop.PowerManagement.Inhibit");
const QString kPowerPath = QStringLiteral("/org/freedesktop/PowerManagement/Inhibit");
const QString kPowerInterface = QStringLiteral("org.freedesktop.PowerManagement.Inhibit");

const QString kLauncherPath = QStringLiteral("/com/canonical/unity/launcherentry/brenvik");
const QString kLauncherInterface = QStringLiteral("com.canonical.Unity.LauncherEntry");

}  // namespace

DBusDesktopSession::DBusDesktopSession(QWidget* window, const QDBusConnection& system_bus,
                                       const QDBusConnection& session_bus, const QString& app_uri)
    : window_(window), system_bus_(system_bus), session_bus_(session_bus), app_uri_(app_uri) {
  if (window) window->installEventFilter(this);
}

DBusDesktopSession::~DBusDesktopSession() {
  release();
  if (progress_.state != TaskbarProgress::State::Hidden || urgent_) {
    progress_ = {};
    urgent_ = false;
    send_launcher_update();
  }
  if (window_) window_->removeEventFilter(this);
}

QString DBusDesktopSession::held() const {
  if (logind_fd_.isValid()) return QStringLiteral("logind");
  if (power_cookie_) return QStringLiteral("power-management");
  return {};
}

void DBusDesktopSession::keep_awake(bool on) {
  if (!on) {
    release();
    return;
  }
  if (wanted_) return;
  wanted_ = true;
  const int request = ++request_;
  if (system_bus_.isConnected()) {
    take_from_logind(request);
  } else {
    take_from_power_management(request);
  }
}

void DBusDesktopSession::take_from_logind(int request) {
  QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindInterface,
                                                     QStringLiteral("Inhibit"));
  call << QStringLiteral("idle") << kWho << kWhy << QStringLiteral("block");
  auto* watcher = new QDBusPendingCallWatcher(system_bus_.asyncCall(call), this);
  ++pending_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, request](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            --pending_;
            QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
            const bool current = wanted_ && request == request_;
            if (reply.isError()) {
              // No logind on this system: the session's own power management.
              if (current) take_from_power_management(request);
              return;
            }
            // A late answer's descriptor is closed with the reply: released.
            if (current) logind_fd_ = reply.value();
          });
}

void DBusDesktopSession::take_from_power_management(int request) {
  if (!session_bus_.isConnected()) return;
  QDBusMessage call = QDBusMessage::createMethodCall(kPowerService, kPowerPath, kPowerInterface,
                                                     QStringLiteral("Inhibit"));
  call << kWho << kWhy;
  auto* watcher = new QDBusPendingCallWatcher(session_bus_.asyncCall(call), this);
  ++pending_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, request](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            --pending_;
            QDBusPendingReply<uint> reply = *w;
            if (reply.isError()) return;  // nothing to inhibit with: the run goes on
            if (wanted_ && request == request_) {
              power_cookie_ = reply.value();
              return;
            }
            QDBusMessage undo = QDBusMessage::createMethodCall(
                kPowerService, kPowerPath, kPowerInterface, QStringLiteral("UnInhibit"));
            undo << reply.value();
            session_bus_.send(undo);
          });
}

void DBusDesktopSession::release() {
  wanted_ = false;
  ++request_;
  logind_fd_ = QDBusUnixFileDescriptor();
  if (power_cookie_) {
    QDBusMessage undo = QDBusMessage::createMethodCall(kPowerService, kPowerPath, kPowerInterface,
                                                       QStringLiteral("UnInhibit"));
    undo << *power_cookie_;
    power_cookie_.reset();
    session_bus_.send(undo);
  }
}

void DBusDesktopSession::show_progress(const TaskbarProgress& progress) {
  progress_ = progress;
  // A new run is something the user has seen to: the old call for attention ends.
  if (progress.state != TaskbarProgress::State::Hidden) urgent_ = false;
  send_launcher_update();
}

void DBusDesktopSession::request_attention() {
  if (window_) QApplication::alert(window_, 0);
  urgent_ = true;
  send_launcher_update();
}

bool DBusDesktopSession::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::WindowActivate && urgent_) {
    urgent_ = false;
    send_launcher_update();
  }
  return false;
}

void DBusDesktopSession::send_launcher_update() {
  if (!session_bus_.isConnected()) return;
  const bool visible = progress_.state != TaskbarProgress::State::Hidden;
  QVariantMap properties;
  properties.insert(QStringLiteral("progress"),
                    visible ? double(progress_.done) / double(progress_.total) : 0.0);
  properties.insert(QStringLiteral("progress-visible"), visible);
  properties.insert(QStringLiteral("urgent"), urgent_);
  QDBusMessage signal =
      QDBusMessage::createSignal(kLauncherPath, kLauncherInterface, QStringLiteral("Update"));
  signal << app_uri_ << properties;
  session_bus_.send(signal);
}

std::unique_ptr<DesktopSession> make_desktop_session(QWidget* window) {
  return std::make_unique<DBusDesktopSession>(window, QDBusConnection::systemBus(),
                                              QDBusConnection::sessionBus(),
                                              QString::fromLatin1(LAUNCHER_APP_URI));
}
