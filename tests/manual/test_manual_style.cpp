// What the manual window's table of styles must give, in both themes: text
// that stands out from its ground, a button that shows it is pressed, and
// headings above the text they head. That the window draws each kind of text
// as the table says is test_manual_window's.
#include <QTest>

#include <cstring>

#include "manual/manual_style.h"

namespace {

const ManualText kHeadings[] = {ManualText::header, ManualText::contents_title,
                                ManualText::page_heading, ManualText::results_heading};

bool same(const char* a, const char* b) {
  return QByteArray(a).compare(b, Qt::CaseInsensitive) == 0;
}

}  // namespace

class TestManualStyle : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void every_text_stands_out_from_its_ground() {
    for (const ThemeEntry& theme : THEMES) {
      for (std::size_t k = 0; k < kManualTextCount; ++k) {
        const ManualStyle& style = MANUAL_STYLES[k];
        const QByteArray where = QByteArray(theme.name.data(), qsizetype(theme.name.size())) +
                                 " theme, kind " + QByteArray::number(qulonglong(k));
        QVERIFY2(style.ground.is_set() && style.text.is_set(), where.constData());
        QVERIFY2(!same(style.text.of(theme.palette), style.ground.of(theme.palette)),
                 where.constData());
        if (!style.is_button()) continue;
        QVERIFY2(style.active_text.is_set(), where.constData());
        QVERIFY2(!same(style.active_text.of(theme.palette), style.active_ground.of(theme.palette)),
                 where.constData());
      }
    }
  }

  void headings_stand_above_the_text() {
    const ManualStyle& text = manual_style(ManualText::text_pane);
    for (const ManualText heading : kHeadings) {
      QVERIFY(manual_style(heading).bold);
      QVERIFY(manual_style(heading).points > text.points);
    }
    // A result's lines are smaller than its title.
    QVERIFY(manual_style(ManualText::excerpt).points <
            manual_style(ManualText::result_button).points);
  }
};

QTEST_APPLESS_MAIN(TestManualStyle)
#include "test_manual_style.moc"
