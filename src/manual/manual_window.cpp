#include "manual/manual_window.h"

#include <QBasicTimer>
#include <QBoxLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleHints>
#include <QTimerEvent>
#include <QWidget>

#include "manual/manual_content.h"
#include "manual/manual_search.h"
#include "manual/manual_style.h"
#include "ui/caret_line_edit.h"
#include "ui/fonts.h"
#include "ui/widgets_util.h"

// Deletes the ManualWindow when the window it is a child of goes away, so
// that the object never outlives the widgets that call into it.
class ManualWindowOwner final : public QObject {
 public:
  ManualWindowOwner(QWidget* window, ManualWindow* owned) : QObject(window), owned_(owned) {}
  ~ManualWindowOwner() override { delete owned_; }

 private:
  ManualWindow* owned_;
};

namespace {

int g_live_windows = 0;

QString colour(const char* hex) {
  return QString::fromLatin1(hex);
}

// Stacks the widgets of a view from the top down at their natural heights;
// an item marked to stretch takes whatever height the others leave. Unlike a
// box layout it never squeezes: a view taller than the area runs past its
// bottom edge and is cut off there, as the views have no scroll bar.
class TopDownLayout final : public QLayout {
 public:
  explicit TopDownLayout(QWidget* parent) : QLayout(parent) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(0);
  }
  ~TopDownLayout() override {
    while (QLayoutItem* item = takeAt(0)) delete item;
  }

  void add(QWidget* widget, bool fill_width, bool stretch) {
    addChildWidget(widget);
    auto* item = new QWidgetItemV2(widget);
    if (!fill_width) item->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    items_.append(item);
    stretch_.append(stretch);
    invalidate();
  }
  void add_space(int height) {
    items_.append(new QSpacerItem(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed));
    stretch_.append(false);
    invalidate();
  }

  void addItem(QLayoutItem* item) override {
    items_.append(item);
    stretch_.append(false);
  }
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override {
    if (index < 0 || index >= items_.size()) return nullptr;
    stretch_.removeAt(index);
    return items_.takeAt(index);
  }
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal | Qt::Vertical; }
  // Nothing is demanded of the window: overflow is cut off, not made room for.
  QSize minimumSize() const override { return {0, 0}; }
  QSize sizeHint() const override {
    QSize hint(0, 0);
    for (QLayoutItem* item : items_) {
      const QSize s = item->sizeHint();
      hint.setWidth(qMax(hint.width(), s.width()));
      hint.setHeight(hint.height() + s.height());
    }
    return hint;
  }

  void setGeometry(const QRect& rect) override {
    QLayout::setGeometry(rect);
    int fixed = 0;
    int stretching = 0;
    for (qsizetype i = 0; i < items_.size(); ++i) {
      if (stretch_[i])
        ++stretching;
      else
        fixed += items_[i]->sizeHint().height();
    }
    const int share = stretching > 0 ? qMax(0, rect.height() - fixed) / stretching : 0;
    int y = rect.top();
    for (qsizetype i = 0; i < items_.size(); ++i) {
      QLayoutItem* item = items_[i];
      const QSize hint = item->sizeHint();
      const int height = stretch_[i] ? qMax(share, item->minimumSize().height()) : hint.height();
      const int width =
          (item->alignment() & Qt::AlignLeft) ? qMin(hint.width(), rect.width()) : rect.width();
      item->setGeometry(QRect(rect.left(), y, width, height));
      y += height;
    }
  }

 private:
  QList<QLayoutItem*> items_;
  QList<bool> stretch_;
};

QLabel* make_label(QWidget* parent, const QString& text, ManualText kind, const Palette& T) {
  const ManualStyle& style = manual_style(kind);
  auto* label = new QLabel(parent);
  // Plain text only: a query typed by the user must not be read as markup.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(ui_font(style.points, style.bold));
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setStyleSheet(
      label_style(style.ground.of(T), style.text.of(T), style.pad_x, style.pad_y));
  label->setAccessibleName(text.trimmed());
  return label;
}

// "{icon}  {title}"; buttons put two more blanks in front.
QString icon_title(QStringView icon, QStringView title, bool leading_blanks) {
  QString text;
  if (leading_blanks) text += QStringView(u"  ");
  text += icon;
  text += QStringView(u"  ");
  text += title;
  return text;
}

// A frame that paints only its own background; the selector keeps the colour
// from cascading onto the labels inside it.
QFrame* make_frame(QWidget* parent, const QString& name, const char* bg) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(name);
  frame->setStyleSheet(background_style(name, bg));
  return frame;
}

}  // namespace

ManualWindow::ManualWindow(QWidget* parent, const Palette& palette, const QString& query,
                           const QString& page)
    : T(palette) {
  ++g_live_windows;
  win = new QWidget(parent, Qt::Window);
  win->setAttribute(Qt::WA_DeleteOnClose);
  new ManualWindowOwner(win, this);
  win->setObjectName(QStringLiteral("manualWindow"));
  win->setWindowTitle(QStringLiteral("📖 使用マニュアル - Brenvik 字幕自動生成ツール"));
  size_window_for_screen(win, QSize(700, 580), QSize(600, 480));
  win->setStyleSheet(
      QStringLiteral("QWidget#manualWindow { background-color: %1; }").arg(colour(T.bg_main)));

  _build_ui();

  if (page == u"specs")
    _show_specs();
  else if (!query.isEmpty())
    _do_search(query);
  else
    _show_toc();
  win->show();
}

ManualWindow::~ManualWindow() {
  --g_live_windows;
}

ManualWindow* ManualWindow::open(QWidget* parent, const Palette& palette, const QString& query,
                                 const QString& page) {
  return new ManualWindow(parent, palette, query, page);
}

int ManualWindow::live_count() {
  return g_live_windows;
}

QString ManualWindow::search_var() const {
  return search_entry->text();
}

void ManualWindow::_build_ui() {
  auto* outer = new QVBoxLayout(win);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  QFrame* header = make_frame(win, QStringLiteral("manualHeader"), T.bg_sub);
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(0, 10, 0, 10);
  header_row->addWidget(
      make_label(header, QStringLiteral("📖  使用マニュアル"), ManualText::header, T),
      0, Qt::AlignLeft);
  outer->addWidget(header);

  QFrame* search_bar = make_frame(win, QStringLiteral("manualSearchBar"), T.bg_main);
  auto* bar_row = new QHBoxLayout(search_bar);
  bar_row->setContentsMargins(16, 8, 16, 8);
  bar_row->setSpacing(8);
  search_entry = new CaretLineEdit(search_bar, QColor(colour(T.accent1)));
  const ManualStyle& entry_style = manual_style(ManualText::search_entry);
  search_entry->setFont(ui_font(entry_style.points, entry_style.bold));
  search_entry->setAccessibleName(QStringLiteral("マニュアル検索"));
  set_entry_colours(search_entry, T, entry_style.ground.of(T), entry_style.text.of(T));
  bar_row->addWidget(search_entry, 1);
  QPushButton* search_btn =
      make_button(search_bar, QStringLiteral("検索"), ManualText::search_button);
  bar_row->addWidget(search_btn);
  QPushButton* toc_btn =
      make_button(search_bar, QStringLiteral("目次に戻る"), ManualText::contents_button);
  bar_row->addWidget(toc_btn);
  outer->addWidget(search_bar);

  auto run_search = [this] { _do_search(search_entry->text()); };
  QObject::connect(search_entry, &QLineEdit::returnPressed, win, run_search);
  QObject::connect(search_btn, &QPushButton::clicked, win, run_search);
  QObject::connect(toc_btn, &QPushButton::clicked, win, [this] { _show_toc(); });

  QFrame* separator = make_frame(win, QStringLiteral("manualSeparator"), T.border);
  separator->setFixedHeight(1);
  outer->addWidget(separator);

  content_frame = make_frame(win, QStringLiteral("manualContent"), T.bg_main);
  new TopDownLayout(content_frame);
  auto* content_space = new QVBoxLayout;
  content_space->setContentsMargins(16, 12, 16, 12);
  content_space->addWidget(content_frame);
  outer->addLayout(content_space, 1);
}

QPushButton* ManualWindow::make_button(QWidget* parent, const QString& text, ManualText kind) {
  const ManualStyle& style = manual_style(kind);
  auto* button = new QPushButton(text, parent);
  button->setFont(ui_font(style.points, style.bold));
  button->setCursor(Qt::PointingHandCursor);
  button->setAutoDefault(false);
  button->setAccessibleName(text.trimmed());
  button->setStyleSheet(flat_button_style(style.ground.of(T), style.text.of(T),
                                          style.active_ground.of(T), style.active_text.of(T),
                                          style.pad_x, style.pad_y, nullptr, style.left_aligned));
  return button;
}

void ManualWindow::add_content(QWidget* widget, bool fill_width, int before, int after,
                               bool stretch) {
  auto* column = static_cast<TopDownLayout*>(content_frame->layout());
  if (before > 0) column->add_space(before);
  column->add(widget, fill_width, stretch);
  if (after > 0) column->add_space(after);
}

void ManualWindow::on_content_click(QPushButton* button, std::function<void()> show_view) {
  // Queued on the window, not the button: by the time the view is rebuilt
  // the button has finished handling its click and may be destroyed.
  QObject::connect(button, &QPushButton::clicked, win, std::move(show_view), Qt::QueuedConnection);
}

void ManualWindow::_clear() {
  QLayout* column = content_frame->layout();
  while (QLayoutItem* item = column->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const auto strays = content_frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* child : strays) delete child;
}

void ManualWindow::_show_toc() {
  _clear();
  add_content(
      make_label(content_frame, QStringLiteral("目\u3000次"), ManualText::contents_title, T),
      false);
  add_content(make_label(content_frame, QStringLiteral("読みたい項目をクリックしてください"),
                         ManualText::hint, T),
              false, 0, 12);

  auto add_card = [this](QStringView icon, QStringView title, std::function<void()> show_view) {
    QFrame* card = make_frame(content_frame, QStringLiteral("manualCard"), T.bg_card);
    auto* card_column = new QVBoxLayout(card);
    card_column->setContentsMargins(0, 0, 0, 0);
    card_column->setSpacing(0);
    QPushButton* button = make_button(card, icon_title(icon, title, true), ManualText::page_button);
    card_column->addWidget(button);
    on_content_click(button, std::move(show_view));
    add_content(card, true, 3, 3);
  };
  for (const ManualPage& page : MANUAL_CONTENT) {
    const QString title = page.title.toString();
    add_card(page.icon, page.title, [this, title] { _show_page(title); });
  }
  add_card(SPECS_ICON, SPECS_TITLE, [this] { _show_specs(); });
}

void ManualWindow::show_text_view(const QString& heading, QStringView text) {
  _clear();
  add_content(make_label(content_frame, heading, ManualText::page_heading, T), false, 0, 12);
  QPlainTextEdit* pane = _text_widget();
  pane->setPlainText(text.toString());
  pane->setReadOnly(true);
  pane->setAccessibleName(heading);
  _back_btn();
}

void ManualWindow::_show_page(const QString& title) {
  const ManualPage* page = find_manual_page(title);
  if (page == nullptr) return;
  show_text_view(icon_title(page->icon, page->title, false), page->content);
}

void ManualWindow::_show_specs() {
  show_text_view(icon_title(SPECS_ICON, SPECS_TITLE, false), SPECS_CONTENT);
}

QPlainTextEdit* ManualWindow::_text_widget() {
  const ManualStyle& style = manual_style(ManualText::text_pane);
  auto* pane = new QPlainTextEdit(content_frame);
  pane->setFont(ui_font(style.points, style.bold));
  pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  pane->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  pane->setStyleSheet(
      QStringLiteral("QPlainTextEdit { background-color: %1; color: %2; border: 1px solid %3;"
                     " padding: 12px 16px; }"
                     "QPlainTextEdit:focus { border: 1px solid palette(highlight); }")
          .arg(colour(style.ground.of(T)), colour(style.text.of(T)), colour(T.border)));
  add_content(pane, true, 0, 0, true);
  return pane;
}

QPushButton* ManualWindow::_back_btn() {
  QPushButton* button =
      make_button(content_frame, QStringLiteral("← 目次に戻る"), ManualText::back_button);
  on_content_click(button, [this] { _show_toc(); });
  add_content(button, false, 8, 0);
  return button;
}

void ManualWindow::_do_search(const QString& text) {
  const std::optional<SearchOutcome> outcome = search_manual(text, manual_search_pages());
  if (!outcome) return;

  _clear();
  add_content(make_label(content_frame, QStringLiteral("🔍  「%1」の検索結果").arg(outcome->query),
                         ManualText::results_heading, T),
              false, 0, 8);

  if (outcome->results.isEmpty()) {
    add_content(make_label(content_frame,
                           QStringLiteral("該当する項目が見つかりませんでした。\n"
                                          "別のキーワードで検索してみてください。"),
                           ManualText::no_result, T),
                false);
  }
  for (const SearchResult& result : outcome->results) {
    QFrame* card = make_frame(content_frame, QStringLiteral("manualCard"), T.bg_card);
    auto* card_column = new QVBoxLayout(card);
    card_column->setContentsMargins(0, 0, 0, 0);
    card_column->setSpacing(0);
    QPushButton* button =
        make_button(card, icon_title(result.icon, result.title, true), ManualText::result_button);
    card_column->addWidget(button);
    const QString title = result.title;
    on_content_click(button, [this, title] {
      if (find_manual_page(title) != nullptr)
        _show_page(title);
      else
        _show_specs();
    });
    for (const QString& line : result.lines.first(qMin(result.lines.size(), MAX_EXCERPTS))) {
      card_column->addWidget(
          make_label(card, excerpt_line(line), ManualText::excerpt, T));
    }
    add_content(card, true, 4, 4);
  }

  _back_btn();
}
