// Systems with neither the Windows shell nor D-Bus: the run goes on without.
#include "app/desktop_session/desktop_session.h"

std::unique_ptr<DesktopSession> make_desktop_session(QWidget*) {
  return std::make_unique<NullDesktopSession>();
}
