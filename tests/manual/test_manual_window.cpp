// The manual window: its views, navigation, colours, lifetime, and the three
// ways the main window opens it.
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>
#include <functional>
#include <memory>

#include "app/settings.h"
#include "app/subtitle_tool.h"
#include "fake_platform.h"
#include "manual/manual_content.h"
#include "manual/manual_style.h"
#include "manual/manual_window.h"
#include "test_support.h"

namespace {

// The themes are told apart by position: THEMES[0] stands for dark and THEMES[1] for light, so
// reordering that table breaks the tests here. A name other than "light" falls back to the dark
// palette.
const Palette& palette_named(const QString& name) {
  return name == u"light" ? THEMES[1].palette : THEMES[0].palette;
}

// Palette fields are C strings, so they are turned into QColor before being compared with colours
// read from a widget's palette or from a grabbed image.
QColor rgb(const char* hex) {
  return QColor(QLatin1StringView(hex));
}

// Lets queued clicks and pending deletions run.
void settle() {
  // The order matters: queued slots run first and may post deletions, which the second call then
  // carries out. processEvents called from a test, outside a running event loop, does not itself
  // deliver DeferredDelete events, so without the second call a closed window or a replaced view
  // would linger.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// A real mouse click where the button is on screen: the view it opens
// destroys the button while its click is still being handled.
void press(QPushButton* button) {
  // A null button, such as button_in gives when no text matches, records a failure and returns
  // before the pointer is used. QVERIFY returns from this helper alone, so the calling test goes
  // on to its next line.
  QVERIFY(button);
  // A mouse event needs a button on screen, while click() emits the same signal from a hidden one.
  // The tests that never show the main window reach its buttons through the second branch.
  if (button->isVisible())
    QTest::mouseClick(button, Qt::LeftButton);
  else
    button->click();
  settle();
}

// For windows opened through the main window a test holds just the QWidget, not the ManualWindow,
// so the content area is looked up by object name. The result is null if the name changes.
QFrame* content_of(QWidget* win) {
  return win->findChild<QFrame*>(u"manualContent"_qs);
}

// The content area from top to bottom: labels by text, buttons as "[text]",
// the text pane as "<text pane>", the contents of a card prefixed with "| ".
QStringList view_of(QWidget* content) {
  QStringList out;
  // A std::function captured by reference lets the walk call itself for nested widgets. Each level
  // adds "| " to the indent, so a card holding a button "  🎣  はじめに" yields "| [  🎣  はじめに]".
  std::function<void(QLayout*, const QString&)> walk = [&](QLayout* layout, const QString& indent) {
    for (int i = 0; i < layout->count(); ++i) {
      // Spacers and nested layouts have no widget and are skipped, so gaps leave no trace in the
      // list; placement() measures those. The known widget kinds are tried before the layout
      // check, so it is containers of other kinds that get walked into.
      QWidget* w = layout->itemAt(i)->widget();
      if (w == nullptr) continue;
      if (auto* button = qobject_cast<QPushButton*>(w))
        out << indent + u'[' + button->text() + u']';
      else if (auto* label = qobject_cast<QLabel*>(w))
        out << indent + label->text();
      else if (qobject_cast<QPlainTextEdit*>(w))
        out << indent + u"<text pane>"_qs;
      else if (w->layout())
        walk(w->layout(), indent + u"| "_qs);
    }
  };
  // The content widget must have a layout, since the walk reads its count at once. An empty layout
  // gives an empty list.
  walk(content->layout(), QString());
  return out;
}
QStringList view_of(ManualWindow* w) {
  return view_of(w->content_frame);
}

// The text must match exactly, leading blanks and arrow included. That keeps "目次に戻る" in the top
// bar apart from "← 目次に戻る" in the content area even when the whole window is searched. No match
// gives null, which press() and QVERIFY catch.
QPushButton* button_in(QWidget* parent, const QString& text) {
  for (auto* b : parent->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// Works as button_in does, for labels: an exact match anywhere below the parent, or null.
QLabel* label_in(QWidget* parent, const QString& text) {
  for (auto* l : parent->findChildren<QLabel*>()) {
    if (l->text() == text) return l;
  }
  return nullptr;
}

// Builds the expected contents view from MANUAL_CONTENT, so a page added or renamed there is
// followed here without an edit. The requirements row is written out because its text lives apart,
// in SPECS_CONTENT, and it must come last.
QStringList toc_view() {
  QStringList view{u"目　次"_qs, u"読みたい項目をクリックしてください"_qs};
  for (const ManualPage& page : MANUAL_CONTENT)
    view << u"| [  "_qs + page.icon.toString() + u"  "_qs + page.title.toString() + u']';
  view << u"| [  💻  動作環境・スペック条件]"_qs;
  return view;
}

// The pane appears as a marker, not as its text, so a test that cares about the page's wording has
// to compare pane_of()->toPlainText() as well.
QStringList text_view(const QString& heading) {
  return {heading, u"<text pane>"_qs, u"[← 目次に戻る]"_qs};
}

// Null while the contents or search results are shown, so callers open a page first.
QPlainTextEdit* pane_of(QWidget* content) {
  return content->findChild<QPlainTextEdit*>();
}

// Manual windows opened under `parent`.
QList<QWidget*> windows_under(QWidget* parent) {
  // The manual windows are direct children of the widget that opened them, so deeper widgets need
  // no search. Tests index this list in the order of opening: in manual_and_specs_buttons, wins[2]
  // is the one from the third press.
  return parent->findChildren<QWidget*>(u"manualWindow"_qs, Qt::FindDirectChildrenOnly);
}

// Owns the manual windows a test opens without a parent.
struct Opened {
  // QPointer turns null when its widget dies, so a window that was closed and deleted during the
  // test is not deleted a second time in the destructor.
  QList<QPointer<QWidget>> windows;
  ManualWindow* open(const Palette& p, const QString& query = {}, const QString& page = {}) {
    ManualWindow* w = ManualWindow::open(nullptr, p, query, page);
    windows << w->win;
    return w;
  }
  // Runs also when a QVERIFY or QCOMPARE returns early from the test, so a failing test does not
  // leave its window open for those that follow.
  ~Opened() {
    for (const auto& win : windows) delete win.data();
  }
};

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills a table, and its
// namesake then runs once for each row, reading the columns with QFETCH by the same names and
// types.
class TestManualWindow : public QObject {
  Q_OBJECT

  std::unique_ptr<test_support::TempFolder> settings_folder_;

 private Q_SLOTS:
  // Qt Test calls this before the first test, so the settings location is set before a
  // SubtitleTool is built. The folder object is a member so that it lives as long as the test
  // object.
  void initTestCase() {
    // The main window reads and writes its settings in a folder of its own.
    settings_folder_ = std::make_unique<test_support::TempFolder>();
    init_settings_file(settings_folder_->path());
  }

  void window_chrome() {
    QWidget parent;
    // The count is compared with its value at the start of the test, not with fixed numbers, so
    // the check does not depend on what earlier tests left alive.
    const int before = ManualWindow::live_count();
    ManualWindow* w = ManualWindow::open(&parent, THEMES[0].palette);
    QCOMPARE(ManualWindow::live_count(), before + 1);
    // The manual is a child of the parent for ownership and yet a window of its own; both are
    // checked because a plain child widget would be drawn inside the parent. The parent on the
    // stack also deletes it at the end of the test.
    QCOMPARE(w->win->parentWidget(), &parent);
    QVERIFY(w->win->isWindow());
    QVERIFY(w->win->isVisible());
    QCOMPARE(w->win->windowTitle(), u"📖 使用マニュアル - Brenvik 字幕自動生成ツール"_qs);
    QCOMPARE(w->win->size(), QSize(700, 580));
    QCOMPARE(w->win->minimumSize(), QSize(600, 480));
    QVERIFY(label_in(w->win, u"📖  使用マニュアル"_qs));
    QVERIFY(button_in(w->win, u"検索"_qs));
    QVERIFY(button_in(w->win, u"目次に戻る"_qs));
    QCOMPARE(w->search_var(), QString());
    QVERIFY(w->search_entry->placeholderText().isEmpty());

    // Every control is named for assistive technology and is flat with a hand cursor.
    for (QWidget* c : w->win->findChildren<QWidget*>()) {
      if (qobject_cast<QPushButton*>(c) || qobject_cast<QLineEdit*>(c)) {
        QVERIFY2(!c->accessibleName().isEmpty(), qPrintable(c->objectName()));
      }
      if (auto* b = qobject_cast<QPushButton*>(c)) {
        QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
      }
    }
  }

  void contents_view_lists_nine_pages() {
    Opened opened;
    ManualWindow* w = opened.open(THEMES[0].palette);
    QCOMPARE(view_of(w), toc_view());
    // The contents button rebuilds the same view.
    QPushButton* first = button_in(w->content_frame, u"  🎣  はじめに"_qs);
    // After this press the old button may be gone, so "first" serves afterwards as an address to
    // compare and must not be dereferenced. A different address shows that the view was built
    // anew.
    press(button_in(w->win, u"目次に戻る"_qs));
    QCOMPARE(view_of(w), toc_view());
    QVERIFY(button_in(w->content_frame, u"  🎣  はじめに"_qs) != first);
  }

  void page_navigation_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<QString>("text");
    // One row per page of MANUAL_CONTENT. The button's text has two leading blanks that the
    // heading lacks: "  🎣  はじめに" on the button opens a page headed "🎣  はじめに".
    for (const ManualPage& page : MANUAL_CONTENT) {
      const QString icon = page.icon.toString();
      const QString title = page.title.toString();
      QTest::newRow(title.toUtf8().constData())
          << u"  "_qs + icon + u"  "_qs + title << icon + u"  "_qs + title
          << page.content.toString();
    }
    QTest::newRow("requirements") << u"  💻  動作環境・スペック条件"_qs
                                  << u"💻  動作環境・スペック条件"_qs << SPECS_CONTENT.toString();
  }
  void page_navigation() {
    QFETCH(QString, button);
    QFETCH(QString, heading);
    QFETCH(QString, text);
    Opened opened;
    ManualWindow* w = opened.open(THEMES[0].palette);
    press(button_in(w->content_frame, button));
    QCOMPARE(view_of(w), text_view(heading));
    QPlainTextEdit* pane = pane_of(w->content_frame);
    QCOMPARE(pane->toPlainText(), text);
    QVERIFY(pane->isReadOnly());
    QCOMPARE(pane->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // Japanese text has few blanks to break at, so a line must be allowed to break inside a run of
    // characters when no word boundary fits.
    QCOMPARE(pane->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    QCOMPARE(pane->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    // Typing into the pane changes nothing.
    pane->setFocus();
    QTest::keyClicks(pane, u"abc"_qs);
    QCOMPARE(pane->toPlainText(), text);

    press(button_in(w->content_frame, u"← 目次に戻る"_qs));
    QCOMPARE(view_of(w), toc_view());
  }

  void page_view_starts_at_the_top() {
    Opened opened;
    ManualWindow* w = opened.open(THEMES[0].palette);
    // The window has to be on screen and laid out before the scroll bar has a real range.
    QVERIFY(QTest::qWaitForWindowExposed(w->win));
    w->_show_page(u"はじめに"_qs);
    settle();
    QScrollBar* bar = pane_of(w->content_frame)->verticalScrollBar();
    // Guards the last check: were the page short enough to fit, the bar would stand at 0 whatever
    // happened. With a range, it is moved to the end, the page is left and opened again, and 0
    // then means something.
    QVERIFY(bar->maximum() > 0);
    bar->setValue(bar->maximum());
    w->_show_toc();
    w->_show_page(u"はじめに"_qs);
    settle();
    QCOMPARE(pane_of(w->content_frame)->verticalScrollBar()->value(), 0);
  }

  void search_bar_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("return_key");
    QTest::addColumn<QStringList>("view");
    // The heading shows the query in lower case while the excerpts keep the page's own spelling:
    // "STEP" is shown as 「step」 and still finds "STEP1" to "STEP3". The excerpts also sit inside
    // the card, four blanks in and between ellipses.
    QTest::newRow("return key, lower-cased heading")
        << u"STEP"_qs << true
        << QStringList{u"🔍  「step」の検索結果"_qs,
                       u"| [  ⏱  処理時間の目安]"_qs,
                       u"|     …STEP1 音声認識（WhisperX）：最も時間がかかります…"_qs,
                       u"|     …STEP2 SRT生成：数秒…"_qs,
                       u"|     …STEP3 AI校正（Gemini）：2〜5分…"_qs,
                       u"[← 目次に戻る]"_qs};
    // The requirements text is searched along with the pages, and its card comes after theirs.
    QTest::newRow("button, two results")
        << u"動作環境"_qs << false
        << QStringList{u"🔍  「動作環境」の検索結果"_qs,      u"| [  🔘  ボタンの説明]"_qs,
                       u"|     …■ 💻 動作環境…"_qs,           u"| [  💻  動作環境・スペック条件]"_qs,
                       u"|     …■ 動作環境（必須条件）…"_qs, u"[← 目次に戻る]"_qs};
    // A page whose title alone matches gets a card with its button and no excerpt lines.
    QTest::newRow("title only") << u"はじめに"_qs << false
                                << QStringList{u"🔍  「はじめに」の検索結果"_qs,
                                               u"| [  🎣  はじめに]"_qs, u"[← 目次に戻る]"_qs};
    const QString none =
        u"該当する項目が見つかりませんでした。\n別のキーワードで検索してみてください。"_qs;
    // Lower-casing keeps the width of the letters, so ＭＯＶ becomes ｍｏｖ and does not match the
    // half-width MOV that other tests do find.
    QTest::newRow("full-width, nothing found")
        << u"ＭＯＶ"_qs << true
        << QStringList{u"🔍  「ｍｏｖ」の検索結果"_qs, none, u"[← 目次に戻る]"_qs};
    QTest::newRow("magnifier searched here, nothing found")
        << u"🔍"_qs << false << QStringList{u"🔍  「🔍」の検索結果"_qs, none, u"[← 目次に戻る]"_qs};
    QTest::newRow("markup shown as typed")
        << u"<b>x</b>"_qs << true
        << QStringList{u"🔍  「<b>x</b>」の検索結果"_qs, none, u"[← 目次に戻る]"_qs};
  }
  void search_bar() {
    QFETCH(QString, typed);
    QFETCH(bool, return_key);
    QFETCH(QStringList, view);
    Opened opened;
    ManualWindow* w = opened.open(THEMES[0].palette);
    w->search_entry->setText(typed);
    // Rows alternate between the two ways to start a search, so both the Return key and the button
    // are covered by the same expected views.
    if (return_key)
      QTest::keyClick(w->search_entry, Qt::Key_Return);
    else
      press(button_in(w->win, u"検索"_qs));
    QCOMPARE(view_of(w), view);
    // The program never writes into the entry.
    QCOMPARE(w->search_var(), typed);
    // The first label in the content area is the results heading, which contains what the user
    // typed. Plain text format is what keeps "<b>x</b>" from being rendered as bold markup.
    auto* label = w->content_frame->findChild<QLabel*>();
    QCOMPARE(label->textFormat(), Qt::PlainText);

    press(button_in(w->content_frame, u"← 目次に戻る"_qs));
    QCOMPARE(view_of(w), toc_view());
    QCOMPARE(w->search_var(), typed);
  }

  void blank_search_keeps_the_view_data() {
    QTest::addColumn<QString>("typed");
    QTest::newRow("empty") << QString();
    QTest::newRow("three blanks") << u"   "_qs;
    QTest::newRow("ideographic spaces") << u"\u3000\u3000"_qs;
    QTest::newRow("tab and no-break space") << u"\t\u00A0"_qs;
  }
  void blank_search_keeps_the_view() {
    QFETCH(QString, typed);
    Opened opened;
    ManualWindow* w = opened.open(THEMES[0].palette);
    // A page is opened first because the contents view is the default: a blank search that wrongly
    // jumped back there would go unnoticed if the test began from it.
    w->_show_page(u"処理時間の目安"_qs);
    QPlainTextEdit* pane = pane_of(w->content_frame);
    w->search_entry->setText(typed);
    QTest::keyClick(w->search_entry, Qt::Key_Return);
    press(button_in(w->win, u"検索"_qs));
    // The same pointer shows that the pane was left in place and not rebuilt with equal text.
    // press() has already run pending deletions, so a replaced pane would be gone by now.
    QCOMPARE(pane_of(w->content_frame), pane);
    QCOMPARE(view_of(w), text_view(u"⏱  処理時間の目安"_qs));
    QCOMPARE(w->search_var(), typed);
  }

  void result_buttons_open_pages() {
    Opened opened;
    ManualWindow* w = opened.open(THEMES[0].palette, u"動作環境"_qs);
    press(button_in(w->content_frame, u"  💻  動作環境・スペック条件"_qs));
    QCOMPARE(view_of(w), text_view(u"💻  動作環境・スペック条件"_qs));
    QCOMPARE(pane_of(w->content_frame)->toPlainText(), SPECS_CONTENT.toString());

    w->_do_search(u"動作環境"_qs);
    press(button_in(w->content_frame, u"  🔘  ボタンの説明"_qs));
    QCOMPARE(view_of(w), text_view(u"🔘  ボタンの説明"_qs));
    // The index is tied to the order of pages: ボタンの説明 must stay third in MANUAL_CONTENT, or this
    // line has to follow.
    QCOMPARE(pane_of(w->content_frame)->toPlainText(), MANUAL_CONTENT[2].content.toString());
  }

  void first_view_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("first");
    QTest::newRow("nothing: contents") << QString() << QString() << u"目　次"_qs;
    QTest::newRow("query: results") << u"MOV"_qs << QString() << u"🔍  「mov」の検索結果"_qs;
    QTest::newRow("specs page") << QString() << u"specs"_qs << u"💻  動作環境・スペック条件"_qs;
    // Only "specs" picks a page here, and it then beats the query. With another name the page
    // argument is ignored: the query decides, and without one the contents are shown.
    QTest::newRow("page wins over query")
        << u"MOV"_qs << u"specs"_qs << u"💻  動作環境・スペック条件"_qs;
    QTest::newRow("other page ignored") << QString() << u"はじめに"_qs << u"目　次"_qs;
    QTest::newRow("other page, query") << u"STEP"_qs << u"x"_qs << u"🔍  「step」の検索結果"_qs;
  }
  void first_view() {
    QFETCH(QString, query);
    QFETCH(QString, page);
    QFETCH(QString, first);
    Opened opened;
    ManualWindow* w = opened.open(THEMES[0].palette, query, page);
    // value(0) gives an empty string for an empty view, so a blank window fails the comparison
    // instead of stopping the program on a bad index.
    QCOMPARE(view_of(w).value(0), first);
    QCOMPARE(w->search_var(), QString());
  }

  void placement() {
    Opened opened;
    ManualWindow* w = opened.open(THEMES[0].palette);
    QVERIFY(QTest::qWaitForWindowExposed(w->win));
    settle();
    // The content area keeps 16 pixels to the sides and 12 below.
    const QRect area = w->content_frame->geometry();
    QCOMPARE(area.left(), 16);
    // QRect::right() is the last pixel inside, one less than left plus width, hence the -1. In a
    // window 700 wide the area spans 16 to 683, and 700 - 683 - 1 gives 16. The bottom margin is
    // worked out the same way.
    QCOMPARE(w->win->width() - area.right() - 1, 16);
    QCOMPARE(w->win->height() - area.bottom() - 1, 12);
    QCOMPARE(w->win->findChild<QFrame*>(u"manualSeparator"_qs)->height(), 1);

    QLabel* title = label_in(w->content_frame, u"目　次"_qs);
    QLabel* hint = label_in(w->content_frame, u"読みたい項目をクリックしてください"_qs);
    QCOMPARE(title->x(), 0);
    QVERIFY(title->width() < area.width());
    // 8 pixels of padding above and below the title's text.
    QLabel bare(title->text());
    // A plain label with the same font gives the height of the bare text, so the 16 added below is
    // the padding alone, whatever font the system supplies.
    bare.setFont(title->font());
    QCOMPARE(title->height(), bare.sizeHint().height() + 16);
    QCOMPARE(hint->y(), title->geometry().bottom() + 1);
    QWidget* card1 = button_in(w->content_frame, u"  🎣  はじめに"_qs)->parentWidget();
    QWidget* card2 = button_in(w->content_frame, u"  📋  基本的な使い方"_qs)->parentWidget();
    QCOMPARE(card1->width(), area.width());
    // bottom() + 1 is the first row under the hint; then come a gap of 12 and the card's own
    // margin of 3. If the hint's last row is 79, the card starts at 95. Two neighbouring cards
    // each add their 3, so they stand 6 apart.
    QCOMPARE(card1->y(), hint->geometry().bottom() + 1 + 12 + 3);
    QCOMPARE(card2->y(), card1->geometry().bottom() + 1 + 3 + 3);

    // The text pane takes the height that the heading and the back button leave.
    w->_show_page(u"はじめに"_qs);
    settle();
    QLabel* heading = label_in(w->content_frame, u"🎣  はじめに"_qs);
    QPlainTextEdit* pane = pane_of(w->content_frame);
    QPushButton* back = button_in(w->content_frame, u"← 目次に戻る"_qs);
    QCOMPARE(heading->x(), 0);
    QCOMPARE(pane->y(), heading->geometry().bottom() + 1 + 12);
    QCOMPARE(pane->width(), area.width());
    QCOMPARE(back->y(), pane->geometry().bottom() + 1 + 8);
    // The back button ends exactly at the lower edge of the content area, so with the fixed gaps
    // above it any spare height must have gone to the pane.
    QCOMPARE(back->geometry().bottom() + 1, area.height());
    QCOMPARE(back->x(), 0);
    QVERIFY(back->width() < area.width());

    // Result cards fill the width, 4 pixels apart from the heading's 8.
    w->_do_search(u"MOV"_qs);
    settle();
    QLabel* found = label_in(w->content_frame, u"🔍  「mov」の検索結果"_qs);
    QWidget* card = button_in(w->content_frame, u"  🎣  はじめに"_qs)->parentWidget();
    QCOMPARE(card->width(), area.width());
    QCOMPARE(card->y(), found->geometry().bottom() + 1 + 8 + 4);
  }

  void long_results_are_cut_off_not_squeezed() {
    Opened opened;
    ManualWindow* w = opened.open(THEMES[0].palette);
    // The smallest allowed size and a word with many hits together force more cards than fit. The
    // window must neither grow nor raise its minimum to make room.
    w->win->resize(600, 480);
    QVERIFY(QTest::qWaitForWindowExposed(w->win));
    w->_do_search(u"ファイル"_qs);
    settle();
    QCOMPARE(w->win->size(), QSize(600, 480));
    QCOMPARE(w->win->minimumSize(), QSize(600, 480));
    const QList<QPushButton*> buttons = w->content_frame->findChildren<QPushButton*>();
    QVERIFY(buttons.size() > 5);
    // Every card keeps its natural height; the last ones run past the bottom.
    for (QPushButton* b : buttons) {
      // A result button sits in a card, and the card's height is what counts; the back button lies
      // directly in the content area and is measured itself.
      QWidget* item = b->parentWidget() == w->content_frame ? b : b->parentWidget();
      QCOMPARE(item->height(), item->sizeHint().height());
    }
    QCOMPARE(buttons.last()->text(), u"← 目次に戻る"_qs);
    // Proves that the results really overflowed. Had they all fitted, the natural heights checked
    // above would say nothing about squeezing.
    QVERIFY(buttons.last()->y() > w->content_frame->height());
  }

  // Each kind of text is drawn as the window's table of styles says: font,
  // ground and text colour, flat or outlined, and a button's colour while
  // pressed. Which values the table holds is not restated here; what they
  // must give is test_manual_style's.
  void element_style_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<int>("kind");
    // The names must follow the order of ManualText, since the index is what becomes the kind. The
    // static_assert catches a missing or extra name but not two swapped ones, which would mislabel
    // rows without failing them.
    const char* names[] = {"header",         "search entry",    "search button", "contents button",
                           "contents title", "hint",            "page button",   "page heading",
                           "text pane",      "back button",     "results heading",
                           "result button",  "excerpt",         "no-result label"};
    static_assert(std::size(names) == kManualTextCount);
    for (const char* theme : {"dark", "light"}) {
      // The kind travels as an int and is cast back in element_style. Fourteen kinds in two themes
      // make 28 rows, each with a fresh window.
      for (std::size_t k = 0; k < kManualTextCount; ++k)
        QTest::addRow("%s %s", theme, names[k]) << QString::fromLatin1(theme) << int(k);
    }
  }
  void element_style() {
    QFETCH(QString, theme);
    QFETCH(int, kind);
    const ManualText text = static_cast<ManualText>(kind);
    const ManualStyle& style = manual_style(text);
    const Palette& p = palette_named(theme);
    Opened opened;
    ManualWindow* w = opened.open(p);
    QWidget* target = nullptr;
    // Looks in the content area alone and tries buttons before labels. The return type is spelled
    // out because the two lookups yield different pointer types. Text that is not found gives
    // null, which QVERIFY(target) reports after the switch.
    const auto in_content = [&](const QString& shown) -> QWidget* {
      if (QWidget* b = button_in(w->content_frame, shown)) return b;
      return label_in(w->content_frame, shown);
    };
    switch (text) {
      case ManualText::header: target = label_in(w->win, u"📖  使用マニュアル"_qs); break;
      case ManualText::search_entry: target = w->search_entry; break;
      case ManualText::search_button: target = button_in(w->win, u"検索"_qs); break;
      case ManualText::contents_button: target = button_in(w->win, u"目次に戻る"_qs); break;
      case ManualText::contents_title: target = in_content(u"目　次"_qs); break;
      case ManualText::hint: target = in_content(u"読みたい項目をクリックしてください"_qs); break;
      case ManualText::page_button:
        // The requirements page's button is one of them.
        QCOMPARE(in_content(u"  💻  動作環境・スペック条件"_qs)->styleSheet(),
                 in_content(u"  ⚠  エラーが出たときは"_qs)->styleSheet());
        target = in_content(u"  ⚠  エラーが出たときは"_qs);
        break;
      // These three kinds exist only once a page is open, so they share the step that opens it.
      // The search kinds below likewise need a search first, and no_result needs one that finds
      // nothing.
      case ManualText::page_heading:
      case ManualText::text_pane:
      case ManualText::back_button:
        w->_show_page(u"エラーが出たときは"_qs);
        if (text == ManualText::page_heading) target = in_content(u"⚠  エラーが出たときは"_qs);
        if (text == ManualText::text_pane) target = pane_of(w->content_frame);
        if (text == ManualText::back_button) target = in_content(u"← 目次に戻る"_qs);
        break;
      case ManualText::results_heading:
      case ManualText::result_button:
      case ManualText::excerpt:
        w->_do_search(u"STEP"_qs);
        if (text == ManualText::results_heading) target = in_content(u"🔍  「step」の検索結果"_qs);
        if (text == ManualText::result_button) target = in_content(u"  ⏱  処理時間の目安"_qs);
        if (text == ManualText::excerpt) target = in_content(u"    …STEP2 SRT生成：数秒…"_qs);
        break;
      case ManualText::no_result:
        w->_do_search(u"該当なし"_qs);
        target = in_content(
            u"該当する項目が見つかりませんでした。\n別のキーワードで検索してみてください。"_qs);
        break;
    }
    QVERIFY(target);
    QVERIFY(QTest::qWaitForWindowExposed(w->win));
    // Fonts and colours from a style sheet reach the widget when it is polished, so this must come
    // before font() and palette() are read.
    target->ensurePolished();

    QCOMPARE(target->font().pointSize(), style.points);
    QCOMPARE(target->font().bold(), style.bold);
    QVERIFY(target->font().families().contains(u"Yu Gothic UI"_qs));

    // Line edits and text panes paint their ground and text with the Base and Text roles, while
    // labels and buttons use their own background and foreground roles. The right pair has to be
    // chosen before colours are compared.
    const bool text_box = qobject_cast<QLineEdit*>(target) || qobject_cast<QPlainTextEdit*>(target);
    const QPalette pal = target->palette();
    QCOMPARE(pal.color(text_box ? QPalette::Base : target->backgroundRole()), rgb(style.ground.of(p)));
    QCOMPARE(pal.color(text_box ? QPalette::Text : target->foregroundRole()), rgb(style.text.of(p)));
    if (text_box) {
      // The one-pixel outline while unfocused.
      target->clearFocus();
      // The corner pixel lies on the outline and (3, 3) inside it. Focus was cleared first because
      // the entry's outline turns to accent1 while it has focus, as search_entry_focus_colours
      // checks.
      QCOMPARE(target->grab().toImage().pixelColor(0, 0), rgb(p.border));
      QCOMPARE(target->grab().toImage().pixelColor(3, 3), rgb(style.ground.of(p)));
    } else {
      // Flat: the background reaches the very edge.
      QCOMPARE(target->grab().toImage().pixelColor(0, 0), rgb(style.ground.of(p)));
    }
    auto* button = qobject_cast<QPushButton*>(target);
    // Checked both ways: a kind the table calls a button must be a QPushButton, and one it does
    // not must not be.
    QCOMPARE(button != nullptr, style.is_button());
    if (button) {
      // setDown draws the pressed look without emitting a click, so the button does not open
      // another view and get destroyed before it is grabbed.
      button->setDown(true);
      QCOMPARE(button->grab().toImage().pixelColor(0, 0), rgb(style.active_ground.of(p)));
    }
  }

  void search_entry_focus_colours() {
    Opened opened;
    ManualWindow* w = opened.open(THEMES[1].palette);
    // Waiting for exposure would not do here: a widget gets keyboard focus only in the active
    // window.
    QVERIFY(QTest::qWaitForWindowActive(w->win));
    w->search_entry->setText(u"abc"_qs);
    w->search_entry->setFocus();
    settle();
    QVERIFY(w->search_entry->hasFocus());
    const QImage image = w->search_entry->grab().toImage();
    QCOMPARE(image.pixelColor(0, 0), rgb(THEMES[1].palette.accent1));
    // The insertion cursor is a column of accent1 inside the entry.
    const int y = image.height() / 2;
    int caret_columns = 0;
    // Scans the middle row and leaves out two pixels at each end, because the focused outline has
    // the same accent1 and would be counted too. For an image 200 wide, columns 2 to 197 are read.
    for (int x = 2; x < image.width() - 2; ++x) {
      if (image.pixelColor(x, y) == rgb(THEMES[1].palette.accent1)) ++caret_columns;
    }
    QCOMPARE(caret_columns, 1);
  }

  void palette_taken_once() {
    // Stands for the main window's active palette, which a theme switch replaces.
    Palette active = THEMES[0].palette;
    Opened opened;
    ManualWindow* w = opened.open(active);
    // Overwrites the very object that was passed in. A window that had kept a reference or pointer
    // to it would draw the views built from here on in light colours, so the presses below rebuild
    // views and expect dark ones.
    active = THEMES[1].palette;
    QVERIFY(QTest::qWaitForWindowExposed(w->win));

    const Palette& dark = THEMES[0].palette;
    press(button_in(w->win, u"目次に戻る"_qs));
    QPushButton* page = button_in(w->content_frame, u"  🎣  はじめに"_qs);
    page->ensurePolished();
    QCOMPARE(page->grab().toImage().pixelColor(1, 1), rgb(dark.bg_card));
    QCOMPARE(page->palette().color(page->foregroundRole()), rgb(dark.text_main));
    QCOMPARE(w->content_frame->grab().toImage().pixelColor(0, 0), rgb(dark.bg_main));
    QCOMPARE(w->win->grab().toImage().pixelColor(1, 1), rgb(dark.bg_sub));

    press(page);
    QPlainTextEdit* pane = pane_of(w->content_frame);
    pane->ensurePolished();
    QCOMPARE(pane->palette().color(QPalette::Base), rgb(dark.bg_card));
    press(button_in(w->content_frame, u"← 目次に戻る"_qs));
    QLabel* title = label_in(w->content_frame, u"目　次"_qs);
    title->ensurePolished();
    QCOMPARE(title->palette().color(title->foregroundRole()), rgb(dark.accent2));
  }

  void closing_deletes_the_object() {
    QWidget parent;
    const int before = ManualWindow::live_count();
    ManualWindow* first = ManualWindow::open(&parent, THEMES[0].palette);
    ManualWindow* second = ManualWindow::open(&parent, THEMES[0].palette);
    QCOMPARE(ManualWindow::live_count(), before + 2);
    QVERIFY(first->win != second->win);
    // Taken before the close, since "first" itself may dangle afterwards and cannot be asked
    // whether its window is gone.
    QPointer<QWidget> first_win = first->win;
    QPointer<QWidget> second_win = second->win;

    QVERIFY(first->win->close());
    // Closing leaves the deletion pending, so the window goes only when settle() delivers it.
    settle();
    QVERIFY(first_win.isNull());
    QCOMPARE(ManualWindow::live_count(), before + 1);

    // The other window is untouched and still works.
    QVERIFY(!second_win.isNull());
    press(button_in(second->content_frame, u"  ▶  動画のプレビュー再生"_qs));
    QCOMPARE(view_of(second), text_view(u"▶  動画のプレビュー再生"_qs));
  }

  void main_window_takes_its_manuals_down() {
    auto parent = std::make_unique<QWidget>();
    const int before = ManualWindow::live_count();
    ManualWindow::open(parent.get(), THEMES[0].palette);
    ManualWindow::open(parent.get(), THEMES[1].palette, u"STEP"_qs);
    QCOMPARE(ManualWindow::live_count(), before + 2);
    // No settle() follows: destroying the parent deletes its child windows at once, and the count
    // has to be down by the time reset() returns.
    parent.reset();
    QCOMPARE(ManualWindow::live_count(), before);
  }

  // ---- The main window's entry points ----

  void help_search_ignores_data() {
    QTest::addColumn<QString>("help_text");  // null: the placeholder left as it is
    QTest::addColumn<bool>("return_key");
    QTest::newRow("placeholder, button") << QString() << false;
    QTest::newRow("placeholder, return") << QString() << true;
    // A leading magnifier makes the main window ignore the text, even after blanks, as its
    // placeholder is recognised that way. The manual's own search entry has no such rule and does
    // search for it.
    QTest::newRow("typed magnifier") << u"🔍 エラー"_qs << false;
    QTest::newRow("magnifier after blanks") << u"  🔍エラー"_qs << true;
    QTest::newRow("blanks") << u"   "_qs << false;
    QTest::newRow("ideographic spaces") << u"\u3000 \u3000"_qs << true;
    // These control characters count as blanks too, although QChar::isSpace does not report them
    // as such.
    QTest::newRow("information separators") << u"\u001F\u001C"_qs << false;
    QTest::newRow("empty") << u""_qs << false;
  }
  void help_search_ignores() {
    QFETCH(QString, help_text);
    QFETCH(bool, return_key);
    FakePlatform fake;
    auto root = std::make_unique<QWidget>();
    // Declared after the fake platform and the root widget, so it is destroyed before both of
    // them.
    SubtitleTool app(root.get(), fake);
    if (!help_text.isNull()) app.help_entry->setText(help_text);
    // Read after the optional setText, so it holds either the typed text or the untouched
    // placeholder; the last check then covers both cases.
    const QString shown = app.help_entry->text();
    const int before = ManualWindow::live_count();
    if (return_key)
      app._search_help(nullptr);
    else
      press(app.help_search_btn);
    QCOMPARE(ManualWindow::live_count(), before);
    QVERIFY(windows_under(root.get()).isEmpty());
    QCOMPARE(app.help_entry->text(), shown);
  }

  void help_search_opens_results() {
    FakePlatform fake;
    auto root = std::make_unique<QWidget>();
    SubtitleTool app(root.get(), fake);
    // The mixed blanks around the word are trimmed for the search, which gives 「mov」, but the
    // entry must keep them as typed.
    app.help_entry->setText(u" \u3000MOV \t"_qs);
    QTest::keyClick(app.help_entry, Qt::Key_Return);
    settle();
    const QList<QWidget*> wins = windows_under(root.get());
    QCOMPARE(wins.size(), 1);
    QCOMPARE(view_of(content_of(wins[0])).value(0), u"🔍  「mov」の検索結果"_qs);
    QVERIFY(view_of(content_of(wins[0])).contains(u"| [  🔍  HELP検索の使い方]"_qs));
    QCOMPARE(wins[0]->findChild<QLineEdit*>()->text(), QString());
    QCOMPARE(app.help_entry->text(), u" \u3000MOV \t"_qs);

    // A second search opens a second window.
    press(app.help_search_btn);
    // The entry still holds its text, so the same search runs again, and it opens a new window and
    // does not reuse the first.
    QCOMPARE(windows_under(root.get()).size(), 2);
  }

  void manual_and_specs_buttons() {
    FakePlatform fake;
    auto root = std::make_unique<QWidget>();
    SubtitleTool app(root.get(), fake);
    press(app.manual_btn);
    press(app.manual_btn);
    press(app.spec_btn);
    const QList<QWidget*> wins = windows_under(root.get());
    QCOMPARE(wins.size(), 3);
    QCOMPARE(view_of(content_of(wins[0])), toc_view());
    QCOMPARE(view_of(content_of(wins[1])), toc_view());
    QCOMPARE(view_of(content_of(wins[2])), text_view(u"💻  動作環境・スペック条件"_qs));
    QCOMPARE(pane_of(content_of(wins[2]))->toPlainText(), SPECS_CONTENT.toString());
  }

  void manual_takes_the_active_palette() {
    FakePlatform fake;
    auto root = std::make_unique<QWidget>();
    SubtitleTool app(root.get(), fake);
    // Moves the palette pointer directly, without _toggle_theme, so the test sees just which
    // palette _open_manual hands over at the moment it is called.
    app.T = &THEMES[0].palette;
    app._open_manual();
    app.T = &THEMES[1].palette;
    app._open_manual();
    const QList<QWidget*> wins = windows_under(root.get());
    QCOMPARE(wins.size(), 2);
    const auto card_colour = [](QWidget* win) {
      QPushButton* b = button_in(content_of(win), u"  🎣  はじめに"_qs);
      // The button may not have been polished yet, and until then its palette does not show the
      // style sheet's colour.
      b->ensurePolished();
      return b->palette().color(b->backgroundRole());
    };
    QCOMPARE(card_colour(wins[0]), rgb(THEMES[0].palette.bg_card));
    QCOMPARE(card_colour(wins[1]), rgb(THEMES[1].palette.bg_card));
  }

  // The theme button pressed while a manual is open: the main window repaints
  // in the new palette, the manual keeps the one it opened with. Checked on
  // rendered pixels, not on style sheets.
  void theme_switch_leaves_an_open_manual_alone() {
    FakePlatform fake;
    auto root = std::make_unique<QWidget>();
    SubtitleTool app(root.get(), fake);
    root->show();
    QVERIFY(QTest::qWaitForWindowExposed(root.get()));
    // A copy, not a reference: pressing the theme button makes app.T point to another palette, and
    // the colours at opening are needed to the end of the test.
    const Palette opened_with = *app.T;
    press(app.manual_btn);
    const QList<QWidget*> wins = windows_under(root.get());
    QCOMPARE(wins.size(), 1);
    QWidget* manual = wins[0];
    QVERIFY(QTest::qWaitForWindowExposed(manual));

    // Sample points of the main window, rendered as a whole.
    struct Spot {
      QWidget* widget;
      // A pointer to member names the colour role without fixing a palette, so the same list of
      // spots gives the expected colours for whichever theme is active.
      const char* Palette::*role;
    };
    const QList<Spot> main_spots{{app.header_frame, &Palette::bg_sub},
                                 {app.main_frame, &Palette::bg_main},
                                 {app.listbox->viewport(), &Palette::bg_card},
                                 {app.status_row, &Palette::bg_sub}};
    const auto main_colours = [&] {
      // The main window is grabbed once as a whole and each spot's (2, 2) is mapped into it, so
      // what is read is what shows there, including a child that covers its parent.
      const QImage image = root->grab().toImage();
      QList<QColor> out;
      for (const Spot& s : main_spots)
        out << image.pixelColor(s.widget->mapTo(root.get(), QPoint(2, 2)));
      return out;
    };
    const auto expected_main = [&](const Palette& p) {
      QList<QColor> out;
      for (const Spot& s : main_spots) out << rgb(p.*s.role);
      return out;
    };
    QFrame* manual_content = content_of(manual);
    const auto manual_colours = [&] {
      QPushButton* card = button_in(manual_content, u"  🎣  はじめに"_qs);
      // The three samples are the window's ground, the content area's ground and a card's button,
      // in the same order as the colours in manual_before.
      return QList<QColor>{manual->grab().toImage().pixelColor(1, 1),
                           manual_content->grab().toImage().pixelColor(0, 0),
                           card->grab().toImage().pixelColor(1, 1)};
    };
    const QList<QColor> manual_before{rgb(opened_with.bg_sub), rgb(opened_with.bg_main),
                                      rgb(opened_with.bg_card)};
    QCOMPARE(main_colours(), expected_main(opened_with));
    QCOMPARE(manual_colours(), manual_before);
    const QImage content_before = manual_content->grab().toImage();

    for (int round = 0; round < 2; ++round) {
      const Palette* before = app.T;
      press(app.theme_btn);  // calls _toggle_theme
      QVERIFY(app.T != before);
      // Makes the round meaningful: if both themes gave equal colours at the sampled spots, the
      // comparisons that follow would hold even without a repaint.
      QVERIFY(expected_main(*app.T) != expected_main(*before));
      QCOMPARE(main_colours(), expected_main(*app.T));
      QCOMPARE(manual_colours(), manual_before);
      // Goes beyond the sampled points: the whole content area must match the image taken before
      // the first switch, pixel for pixel.
      QCOMPARE(manual_content->grab().toImage(), content_before);
    }
    // Two presses: back to the theme the settings file held before.
    QCOMPARE(app.T->bg_main, opened_with.bg_main);
  }
};

// Creates a QApplication before the tests run, which widgets need in order to exist.
QTEST_MAIN(TestManualWindow)
#include "test_manual_window.moc"
