#include "app/platform.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include "app/desktop_session/desktop_session.h"

QString qt_filter_string(const QList<FileFilter>& filters) {
  QStringList parts;
  for (const auto& f : filters) parts << f.label + QStringLiteral(" (") + f.patterns + u')';
  return parts.join(QStringLiteral(";;"));
}

QString DesktopPlatform::choose_folder(QWidget* parent, const QString& title) {
  return QFileDialog::getExistingDirectory(parent, title, QString());
}

QStringList DesktopPlatform::choose_files(QWidget* parent, const QString& title,
                                          const QList<FileFilter>& filters) {
  const QString filter = qt_filter_string(filters);
  QString selected = filters.isEmpty() ? QString() : qt_filter_string({filters.front()});
  return QFileDialog::getOpenFileNames(parent, title, QString(), filter, &selected);
}

void DesktopPlatform::show_info(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}

void DesktopPlatform::show_warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, title, text);
}

bool DesktopPlatform::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
  // Japanese whatever the system's language.
  QPushButton* yes = box.addButton(QStringLiteral("はい"), QMessageBox::YesRole);
  QPushButton* no = box.addButton(QStringLiteral("いいえ"), QMessageBox::NoRole);
  box.setDefaultButton(yes);
  box.setEscapeButton(no);
  box.exec();
  return box.clickedButton() == yes;
}

int DesktopPlatform::ask_choice(QWidget* parent, const QString& title, const QString& text,
                                const QStringList& buttons, int default_button) {
  QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
  QList<QPushButton*> added;
  // ActionRole keeps the buttons in the order given on every platform's style.
  for (const QString& label : buttons) added << box.addButton(label, QMessageBox::ActionRole);
  if (default_button >= 0 && default_button < added.size())
    box.setDefaultButton(added[default_button]);
  // Esc and the close button of the title bar answer -1; no button is pressed for them.
  QPushButton* closed = box.addButton(QMessageBox::Cancel);
  closed->hide();
  box.setEscapeButton(closed);
  box.exec();
  return int(added.indexOf(static_cast<QPushButton*>(box.clickedButton())));
}

void DesktopPlatform::bell() { QApplication::beep(); }

std::unique_ptr<DesktopSession> Platform::desktop_session(QWidget*) {
  return std::make_unique<NullDesktopSession>();
}

std::unique_ptr<DesktopSession> DesktopPlatform::desktop_session(QWidget* window) {
  return make_desktop_session(window);
}
