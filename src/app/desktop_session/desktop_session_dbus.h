// The Linux desktop through D-Bus. Keeping awake: an "idle" inhibitor from
// logind on the system bus, held as the file descriptor logind hands out
// (closing it releases; a process that ends releases it too), and where
// logind does not answer, the session's org.freedesktop.PowerManagement
// inhibitor. "idle" and not "sleep": a sleep the user asks for is not blocked,
// and the display may still turn off. Progress: the Unity launcher entry
// signal, which docks and task managers show for the desktop entry.
// Every call is asynchronous: a slow or missing service never holds up the
// window, and with no bus or no service nothing happens.
#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

#include "app/desktop_session/desktop_session.h"

class DBusDesktopSession final : public QObject, public DesktopSession {
 public:
  // `app_uri`: the launcher's name of the desktop entry, "application://NAME.desktop".
  DBusDesktopSession(QWidget* window, const QDBusConnection& system_bus,
                     const QDBusConnection& session_bus, const QString& app_uri);
  ~DBusDesktopSession() override;

  void keep_awake(bool on) override;
  void show_progress(const TaskbarProgress& progress) override;
  void request_attention() override;

  // What is held now, for tests: "logind", "power-management" or "".
  QString held() const;
  // Calls not yet answered (tests).
  int pending_answers() const { return pending_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void take_from_logind(int request);
  void take_from_power_management(int request);
  void release();
  void send_launcher_update();

  QPointer<QWidget> window_;
  QDBusConnection system_bus_;
  QDBusConnection session_bus_;
  QString app_uri_;
  // Each take counts up; an answer to an older take comes too late and is
  // given back at once.
  int request_ = 0;
  bool wanted_ = false;
  QDBusUnixFileDescriptor logind_fd_;
  std::optional<uint> power_cookie_;
  TaskbarProgress progress_;
  bool urgent_ = false;
  int pending_ = 0;
};

// The desktop entry the Debian package installs.
inline constexpr const char* LAUNCHER_APP_URI = "application://brenvik-subtitle-tool.desktop";
