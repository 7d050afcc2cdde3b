"""The layout of a cue (LINE_WIDTH, MAX_LINES) and the Japanese line-break
rules: where a line may not begin or end, which runs of text stay on one
line, and what a break between two runs costs.

Text is cut only between "pieces": runs that must stay on one line. A piece
is a katakana word, a Latin word or number (with its unit), or a single
other character, with the characters that may not begin a line glued to
its end and opening brackets glued to the front of what follows."""

from __future__ import annotations

import re
import unicodedata

from .text import (CLOSING_BRACKETS, COMMA_MARKS, LONG_VOWEL_MARKS, OPENING_BRACKETS, SENTENCE_MARKS,
                   SMALL_KANA, char_kind, display_width, is_alnum)

LINE_WIDTH = 18  # full-width characters per line
MAX_LINES = 2
# Characters a Japanese line must not begin with: small kana, the long-vowel
# mark, closing brackets, punctuation and iteration marks.
NO_LINE_START = (
    SMALL_KANA | CLOSING_BRACKETS | SENTENCE_MARKS | COMMA_MARKS | LONG_VOWEL_MARKS
    | set("〜～,.…‥・：:；;々〻ゝゞヽヾ゛゜％%℃")
)
NO_LINE_END = OPENING_BRACKETS
_BREAK_AFTER = SENTENCE_MARKS | CLOSING_BRACKETS | COMMA_MARKS | set(",…‥")
# Inside a Latin word or number: "K-TEN", "2.5", "1/2", "1,000".
_JOINERS = set("-'.,:/&+_－．，：／")
_KANJI_NUMERALS = set("〇一二三四五六七八九十百千万")
# Units written after a number, which stays on its line with it.
_KANJI_UNITS = set("号本匹尾回時分秒円度人個投日月年枚番目代歳杯割倍")
_KATAKANA_UNITS = ("センチ", "ミリ", "メートル", "キロ", "グラム", "インチ", "フィート", "ポンド", "オンス", "ノット")
_LATIN_UNITS = {"g", "kg", "mg", "cm", "mm", "m", "km", "lb", "lbs", "oz", "ft", "in"}


def _glued(text: str, i: int, blank: bool = False) -> bool:
    """True when no line may break between text[i] and the last character
    before it that is not a blank (`blank`: there were blanks between)."""
    j = i - 1
    while j > 0 and text[j].isspace():
        j -= 1
    a, b = text[j], text[i]
    if b in NO_LINE_START or a in NO_LINE_END:
        return True
    ka, kb = char_kind(a), char_kind(b)
    if blank:
        # "14 g": a number keeps its unit even across a blank.
        if ka == "digit" and kb == "latin":
            word = re.match(r"[A-Za-zＡ-Ｚａ-ｚ]+", text[i:])
            return word is not None and unicodedata.normalize("NFKC", word.group()) in _LATIN_UNITS
        return False
    if ka in ("latin", "digit") and kb in ("latin", "digit", "katakana"):
        return True  # "120SP", "K-TENブルー", "35センチ"
    if kb in ("latin", "digit") and a in _JOINERS and i >= 2 and is_alnum(text[i - 2]):
        return True
    if b in _JOINERS and ka in ("latin", "digit") and i + 1 < len(text) and is_alnum(text[i + 1]):
        return True
    if ka == "katakana" and kb == "katakana":
        return True
    if ka == "digit" or a in _KANJI_NUMERALS:
        if b in _KANJI_NUMERALS and a in _KANJI_NUMERALS:
            return True
        if b in _KANJI_UNITS:
            return True
        if a in _KANJI_NUMERALS and text.startswith(_KATAKANA_UNITS, i):
            return True
    return False


def break_spans(text: str) -> list[tuple[int, int]]:
    """The pieces of `text` as (begin, end) offsets, in order; blanks fall
    between pieces and belong to none."""
    spans: list[list[int]] = []
    blank = False
    for i, c in enumerate(text):
        if c.isspace():
            blank = True
            continue
        if spans and _glued(text, i, blank):
            spans[-1][1] = i + 1
        else:
            spans.append([i, i + 1])
        blank = False
    return [(a, b) for a, b in spans]


def _tail_kind(piece: str) -> str:
    """The kind of a piece's end, looking past marks that only follow a
    character ("いやー" ends in hiragana)."""
    for c in reversed(piece):
        if c not in SMALL_KANA and c not in LONG_VOWEL_MARKS:
            return char_kind(c)
    return char_kind(piece[-1:] or " ")


# Within running kana the word ends are unknown; these say where a phrase
# plausibly ends (a particle, a conjunction, a polite ending, a drawn-out
# filler "いやー") and what continues the word before it (an inflection, an
# auxiliary, a sentence-final "ね").
_PHRASE_ENDINGS = ("けど", "から", "たら", "ので", "のに", "ても", "でも", "ます", "です", "した", "ね", "よ")
# (で, に, と and も begin too many words to count: "でかい", "とても".)
_PARTICLE_KANA = set("てがは") | LONG_VOWEL_MARKS
_CONTINUATIONS = ("ま", "です", "でし", "ない", "た", "だ", "て", "す", "ん", "ら", "り", "る", "れ", "ろ",
                  "よう", "そう", "ね", "よ", "じゃ", "ちゃ", "ば", "べ")


def piece_break_cost(left: str, right: str, blank: bool = False) -> int:
    """How bad a line break between two pieces is: 0 after punctuation, at a
    blank or before an opening bracket; 1 at a blank between Latin words or
    numbers, and where a phrase ends (after a particle: kana followed by a
    kanji, katakana or Latin word, or after "を"); 2 after a conjunction or
    polite ending within kana, or between words of different script; 3
    after another particle within kana; 5 elsewhere within kana or kanji;
    6 before a particle or an inflection (a word or a closing bracket
    followed by kana) or after a small "っ". Above GOOD_BREAK, no line is
    broken there."""
    a, b = left[-1:], right[:1]
    if not a or not b:
        return 100
    if blank and is_alnum(a) and is_alnum(b):
        return 1  # a name runs on over its blanks: "Realis Jerkbait 120SP"
    if a in CLOSING_BRACKETS and char_kind(b) == "hiragana":
        return 6  # 「ピクピクトゥィッチ」|で
    if a in _BREAK_AFTER or blank or b in OPENING_BRACKETS:
        return 0
    if a in "っッ":
        return 6  # "止まっ|ちゃって": inside an inflection
    ka, kb = _tail_kind(left), char_kind(b)
    if ka == "hiragana":
        if kb != "hiragana":
            # "お|台場", "ご|飯": a prefix, not a particle
            return 5 if a in "おご" and kb == "kanji" and (len(left) < 2 or char_kind(left[-2]) != "hiragana") else 1
        if a == "を":
            return 1
        if right.startswith(_CONTINUATIONS):
            return 5
        if left.endswith(_PHRASE_ENDINGS):
            return 2
        return 3 if a in _PARTICLE_KANA else 5
    if kb == "hiragana":
        return 6
    if ka == kb == "kanji":
        return 5
    return 2


def break_cost(left: str, right: str) -> int:
    """How bad a cut between `left` and `right` is: the cost of
    piece_break_cost, 10 inside a katakana or Latin word or a number with its
    unit, 100 against the line-start and line-end rules."""
    a, b = left[-1:], right[:1]
    if not a or not b:
        return 100
    if b in NO_LINE_START or a in NO_LINE_END:
        return 100
    text = left + right
    if _glued(text, len(left)):
        return 10
    return piece_break_cost(left, right)


# A line break costing more than this is not made: the cue is cut instead.
GOOD_BREAK = 4


def best_split(text: str) -> tuple[int, float, list[str]] | None:
    """The best break of a text into two lines of at most LINE_WIDTH, between
    pieces: (break cost, width difference of the lines, lines), or None when
    no break gives two such lines."""
    spans = break_spans(text)
    best = None
    for k in range(1, len(spans)):
        left, right = text[: spans[k - 1][1]].strip(), text[spans[k][0]:].strip()
        wl, wr = display_width(left), display_width(right)
        if wl > LINE_WIDTH or wr > LINE_WIDTH:
            continue
        blank = spans[k][0] > spans[k - 1][1]
        cost = piece_break_cost(left, right, blank)
        score = cost + abs(wl - wr) * 0.25
        if best is None or score < best[0]:
            best = (score, cost, abs(wl - wr), [left, right])
    return None if best is None else best[1:]


def split_lines(text: str) -> list[str]:
    """Cuts one cue's text into at most two lines of LINE_WIDTH, between
    pieces, where the break is cheapest and the lines are most even. Text
    too long for two lines is cut where it overflows least."""
    text = text.strip()
    if display_width(text) <= LINE_WIDTH or len(text) < 2:
        return [text]
    found = best_split(text)
    if found is not None:
        return found[2]
    total = display_width(text)
    best = None
    for i in range(1, len(text)):
        left, right = text[:i].rstrip(), text[i:].lstrip()
        if not left or not right:
            continue
        wl, wr = display_width(left), display_width(right)
        over = max(0.0, wl - LINE_WIDTH) + max(0.0, wr - LINE_WIDTH)
        score = (over, break_cost(text[:i], text[i:]) + abs(wl - total / 2) * 0.5)
        if best is None or score < best[0]:
            best = (score, left, right)
    return [best[1], best[2]] if best else [text]
