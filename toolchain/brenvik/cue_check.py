"""The rules step 2's cues keep, stated as a checker: the tests run it over
generated minutes of commentary, and over every fixture."""

from __future__ import annotations

from dataclasses import dataclass

from .cue_builder import FRAGMENT_CHARS, after_mark, core_count, ends_sentence, reading_ms
from .lines import LINE_WIDTH, MAX_LINES
from .srt import Cue
from .text import CLOSING_BRACKETS, COMMA_MARKS, LONG_VOWEL_MARKS, OPENING_BRACKETS, SENTENCE_MARKS, SMALL_KANA, \
    char_kind, display_width, is_alnum

# What no line of a cue begins with.
_NO_START = SMALL_KANA | LONG_VOWEL_MARKS | CLOSING_BRACKETS | SENTENCE_MARKS | COMMA_MARKS


@dataclass
class Violation:
    cue: int  # index in the cue list
    rule: str
    detail: str


def _splits_word(a: str, b: str, blank: bool) -> str | None:
    """The kind of word a cut between characters a and b (blank: there was
    one between them) splits, if any."""
    ka, kb = char_kind(a), char_kind(b)
    if ka == "katakana" and kb == "katakana" and not blank:
        return "katakana word"
    if ka in ("latin", "digit") and kb in ("latin", "digit") and not blank:
        return "Latin word or number"
    if ka == "digit" and (kb == "katakana" or b in "号本匹尾回円度個%％") and not blank:
        return "number and unit"
    return None


def check_cues(cues: list[Cue], texts: list[str]) -> list[Violation]:
    """Every way `cues` break the subtitle rules. `texts` are the texts of
    the segments the cues were made from, in the order their cues are shown.

    Rules: one or two lines, none wider than LINE_WIDTH; no line starts with
    a small kana, "ー", a closing bracket or punctuation, none ends with an
    opening bracket; no katakana word, Latin word or number with its unit is
    split across lines or cues; the text is the segments' text, with every
    blank between Latin letters or digits kept; no cue of a few characters
    cut off before a sentence end; cues in order, not overlapping, and none
    shorter than its reading time while the silence before it could hold it."""
    out: list[Violation] = []

    def bad(k, rule, detail=""):
        out.append(Violation(k, rule, detail if detail else cues[k].text.replace("\n", "⏎")))

    prev_end = 0
    for k, cue in enumerate(cues):
        lines = cue.text.split("\n")
        if not 1 <= len(lines) <= MAX_LINES:
            bad(k, "too many lines")
        for line in lines:
            if not line.strip():
                bad(k, "empty line")
                continue
            if display_width(line) > LINE_WIDTH:
                bad(k, "line too wide")
            if line != line.strip():
                bad(k, "blank at a line end")
            if line[0] in _NO_START:
                bad(k, "line start")
            if line[-1] in OPENING_BRACKETS:
                bad(k, "line end")
        if cue.end_ms <= cue.start_ms:
            bad(k, "no duration")
        if cue.start_ms < prev_end:
            bad(k, "overlap")
        if cue.end_ms - cue.start_ms < reading_ms(cue.text) and cue.start_ms > prev_end:
            bad(k, "too short to read", f"{cue.end_ms - cue.start_ms} ms after {cue.start_ms - prev_end} ms of silence")
        prev_end = max(prev_end, cue.end_ms)

    # The text, walked through the segments: where each line and cue starts.
    source: list[tuple[str, bool, bool]] = []  # (char, blank before, starts a segment)
    for text in texts:
        blank, first = False, True
        for c in text:
            if c.isspace():
                blank = not first
                continue
            source.append((c, blank, first))
            blank, first = False, False
    shown = []  # (char, cue index, starts a cue, starts a line, blank before)
    for k, cue in enumerate(cues):
        for n, line in enumerate(cue.text.split("\n")):
            blank = False
            for m, c in enumerate(line):
                if c.isspace():
                    blank = True
                    continue
                shown.append((c, k, n == 0 and m == 0, m == 0, blank))
                blank = False
    if [s[0] for s in source] != [s[0] for s in shown]:
        out.append(Violation(-1, "text changed", "".join(s[0] for s in shown)[:80]))
        return out
    for at in range(1, len(source)):
        c, blank, seg_start = source[at]
        k, cue_start, line_start, shown_blank = shown[at][1:]
        a = source[at - 1][0]
        if blank and is_alnum(a) and is_alnum(c) and not (shown_blank or line_start):
            bad(k, "blank lost", f"{a} {c}")
        if seg_start or not line_start:
            continue
        word = _splits_word(a, c, blank)
        if word:
            bad(k, f"{word} split", f"{a}|{c}")
        if cue_start and not after_mark(a, blank):
            # Cut inside a sentence: not just before its end.
            end = at
            while end < len(shown) and shown[end][1] == k:
                end += 1
            tail = "".join(s[0] for s in shown[at:end])
            ends = end == len(source) or source[end][2] or ends_sentence(tail)
            if ends and core_count(tail) <= FRAGMENT_CHARS:
                bad(k, "fragment before a sentence end")
    return out
