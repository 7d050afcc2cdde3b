"""Japanese characters: which kind a character is (one definition of the
kana ranges), kana of one script as the other, the width a text takes on
screen, and the marks and brackets the line-break rules and the cue cutter
share."""

from __future__ import annotations

import unicodedata

# Kana letters that have a counterpart in the other script are 0x60 apart.
_KANA_SHIFT = 0x60
HIRAGANA_LETTERS = ("\u3041", "\u3096")  # ぁ … ゖ
KATAKANA_LETTERS = ("\u30a1", "\u30fa")  # ァ … ヺ (not ・ or ー)
LONG_VOWEL_MARKS = set("ーｰ")

SMALL_KANA = set("ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰㇱㇲㇳㇴㇵㇶㇷㇸㇹㇺㇻㇼㇽㇾㇿｧｨｩｪｫｬｭｮｯ")
OPENING_BRACKETS = set("「『（(［[｛{【〔〈《〘〖‘“")
CLOSING_BRACKETS = set("」』）)］]｝}】〕〉》〙〗’”")
# What ends a sentence: a cue ends there, and no line begins with it. The
# full-width full stop is one too (some write ，． for 、。); inside a
# number ("２．５号") it is glued to the digits and ends nothing.
SENTENCE_MARKS = set("。！？!?．")
COMMA_MARKS = set("、，")
# The marks the cue cutter counts as punctuation: they take no speaking
# time, and a cue may be cut after them.
PUNCTUATION = SENTENCE_MARKS | COMMA_MARKS | set(",…・")


def is_hiragana(c: str) -> bool:
    """A character of the hiragana block, marks (ゝ, ゛) included."""
    return "\u3041" <= c <= "\u309f"


def is_katakana(c: str) -> bool:
    """A character of the katakana blocks, full and half width, marks (ー, ・)
    included."""
    return "\u30a0" <= c <= "\u30ff" or "\u31f0" <= c <= "\u31ff" or "\uff66" <= c <= "\uff9f"


def is_katakana_letter(c: str) -> bool:
    """A full-width katakana letter: a sound, not a mark."""
    return KATAKANA_LETTERS[0] <= c <= KATAKANA_LETTERS[1]


def katakana_to_hiragana(text: str) -> str:
    # ヶ (as in 城ヶ島) is read as a kanji-like mark, not as the kana ケ.
    def one(c: str) -> str:
        if is_katakana_letter(c) and c != "ヶ":
            h = chr(ord(c) - _KANA_SHIFT)
            if HIRAGANA_LETTERS[0] <= h <= HIRAGANA_LETTERS[1]:
                return h
        return c
    return "".join(one(c) for c in text)


def hiragana_to_katakana(text: str) -> str:
    return "".join(
        chr(ord(c) + _KANA_SHIFT) if HIRAGANA_LETTERS[0] <= c <= HIRAGANA_LETTERS[1] else c for c in text
    )


def display_width(text: str) -> float:
    """Width in full-width characters: half-width characters count 1/2."""
    w = 0.0
    for c in text:
        if unicodedata.combining(c) or c in "\u200d\ufe0f":
            continue
        w += 1.0 if unicodedata.east_asian_width(c) in "WFA" or ord(c) > 0xFFFF else 0.5
    return w


def char_kind(c: str) -> str:
    """hiragana, katakana, kanji, latin, digit, space or other."""
    if c.isspace():
        return "space"
    if is_hiragana(c):
        return "hiragana"
    if is_katakana(c):
        return "katakana"
    if "\u4e00" <= c <= "\u9fff" or "\u3400" <= c <= "\u4dbf" or "\uf900" <= c <= "\ufaff" \
            or "\U00020000" <= c <= "\U0003134f" or c in "々〆":
        return "kanji"
    n = unicodedata.normalize("NFKC", c)
    if len(n) == 1 and n.isascii():
        if n.isdigit():
            return "digit"
        if n.isalpha():
            return "latin"
    return "other"


def is_alnum(c: str) -> bool:
    """A Latin letter or a digit, in either width."""
    return char_kind(c) in ("latin", "digit")
