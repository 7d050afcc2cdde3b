// The manual window: table of contents, one page at a time, the requirements
// page and keyword search results, in a separate non-modal window.
#pragma once

#include <QString>
#include <functional>

#include "common/theme.h"
#include "manual/manual_style.h"

class QFrame;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;
class ManualWindowOwner;

// A plain class that owns one top-level window. The window's buttons call
// back into the object, so the object lives exactly as long as the window:
// it is deleted when the window is destroyed (closed by the user, or taken
// down with its parent). Hence only heap instances, and no public destructor.
class ManualWindow {
 public:
  // `parent` is the main window. `page` "specs" opens the requirements view;
  // otherwise a non-empty `query` opens its results view; otherwise the
  // contents view. The palette is copied: later theme switches in the main
  // window leave this window alone.
  ManualWindow(QWidget* parent, const Palette& palette, const QString& query = {},
               const QString& page = {});
  ManualWindow(const ManualWindow&) = delete;
  ManualWindow& operator=(const ManualWindow&) = delete;

  // Opens a new manual window and returns it; the caller need not keep it.
  static ManualWindow* open(QWidget* parent, const Palette& palette, const QString& query = {},
                            const QString& page = {});
  // Number of manual windows alive in the process.
  static int live_count();

  void _build_ui();
  void _show_toc();
  void _show_page(const QString& title);
  void _show_specs();
  // `text` exactly as typed; a blank text leaves the current view as it is.
  void _do_search(const QString& text);
  void _clear();
  // Adds the text pane to the content area and returns it, still editable.
  QPlainTextEdit* _text_widget();
  // Adds the "← 目次に戻る" button at the end of the content area.
  QPushButton* _back_btn();

  // The text of the search entry; the program never writes it.
  QString search_var() const;

  Palette T;
  QWidget* win = nullptr;
  QLineEdit* search_entry = nullptr;
  QFrame* content_frame = nullptr;

 private:
  ~ManualWindow();
  friend class ManualWindowOwner;

  // Adds `widget` to the content area with `before`/`after` pixels of space.
  // A stretching widget takes the height the others leave.
  void add_content(QWidget* widget, bool fill_width, int before = 0, int after = 0,
                   bool stretch = false);
  // A flat button with the hand cursor, in the style of its kind.
  QPushButton* make_button(QWidget* parent, const QString& text, ManualText kind);
  // Shows a page heading and its text in a read-only pane, then the back button.
  void show_text_view(const QString& heading, QStringView text);
  // Connects a button inside the content area. The call is queued because the
  // view it shows destroys that very button.
  void on_content_click(QPushButton* button, std::function<void()> show_view);
};
