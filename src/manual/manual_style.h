// How each kind of text in the manual window looks: its font size and weight,
// its colours by palette role and the space around it. The window makes every
// label, button, entry and pane from this one table.
#pragma once

#include <array>
#include <cstddef>

#include "common/theme.h"

// A colour of the window: a role of the palette, or a fixed colour.
struct ManualColour {
  const char* Palette::* role = nullptr;
  const char* fixed = nullptr;

  constexpr bool is_set() const { return role != nullptr || fixed != nullptr; }
  constexpr const char* of(const Palette& palette) const { return role ? palette.*role : fixed; }
};

struct ManualStyle {
  int points;
  bool bold;
  ManualColour ground;
  ManualColour text;
  // Buttons: the colours while pressed or under the pointer. Not set for the
  // rest.
  ManualColour active_ground = {};
  ManualColour active_text = {};
  // Labels and buttons: space left and right, above and below the text.
  int pad_x = 0;
  int pad_y = 0;
  bool left_aligned = false;  // buttons whose text starts at the left

  constexpr bool is_button() const { return active_ground.is_set(); }
};

enum class ManualText {
  header,           // "📖  使用マニュアル" at the top
  search_entry,
  search_button,    // "検索"
  contents_button,  // "目次に戻る" beside the search
  contents_title,   // "目　次"
  hint,             // "読みたい項目をクリックしてください"
  page_button,      // a page of the contents, the requirements page too
  page_heading,
  text_pane,        // a page's text
  back_button,      // "← 目次に戻る" under a page or the results
  results_heading,  // "🔍  「…」の検索結果"
  result_button,    // a page among the results
  excerpt,          // a line of a result
  no_result,        // the text shown when nothing matches
};
inline constexpr std::size_t kManualTextCount = std::size_t(ManualText::no_result) + 1;

inline constexpr std::array<ManualStyle, kManualTextCount> MANUAL_STYLES{{
    // header
    {13, true, {&Palette::bg_sub}, {&Palette::accent1}, {}, {}, 16, 0},
    // search_entry: its outline is that of every search entry (set_entry_colours)
    {9, false, {&Palette::bg_input}, {&Palette::text_main}},
    // search_button
    {9, false, {&Palette::accent3}, {nullptr, kWhite}, {&Palette::btn_hover}, {nullptr, kWhite}, 12,
     5},
    // contents_button
    {9, false, {&Palette::bg_card}, {&Palette::text_sub}, {&Palette::border}, {&Palette::accent1}, 12,
     5},
    // contents_title
    {14, true, {&Palette::bg_main}, {&Palette::accent2}, {}, {}, 0, 8},
    // hint
    {9, false, {&Palette::bg_main}, {&Palette::text_muted}},
    // page_button
    {10, false, {&Palette::bg_card}, {&Palette::text_main}, {&Palette::border}, {&Palette::accent1},
     12, 8, true},
    // page_heading
    {13, true, {&Palette::bg_main}, {&Palette::accent2}},
    // text_pane: outlined in border
    {10, false, {&Palette::bg_card}, {&Palette::text_main}},
    // back_button
    {9, false, {&Palette::bg_card}, {&Palette::text_sub}, {&Palette::border}, {&Palette::accent1}, 12,
     6},
    // results_heading
    {12, true, {&Palette::bg_main}, {&Palette::accent2}, {}, {}, 0, 4},
    // result_button
    {10, true, {&Palette::bg_card}, {&Palette::accent1}, {&Palette::border}, {&Palette::accent2}, 12,
     6, true},
    // excerpt
    {8, false, {&Palette::bg_card}, {&Palette::text_muted}, {}, {}, 12, 0},
    // no_result
    {10, false, {&Palette::bg_main}, {&Palette::text_muted}, {}, {}, 0, 12},
}};

constexpr const ManualStyle& manual_style(ManualText text) {
  return MANUAL_STYLES[std::size_t(text)];
}
