"""Step 2's cutting: WhisperX's segments become cues of at most two lines
of LINE_WIDTH, cut at sentence ends, punctuation, pauses and word ends by
the Japanese line-break rules (lines), each long enough to read and never
overlapping the next. cue_check states the rules the result keeps."""

from __future__ import annotations

import bisect
import math
from dataclasses import dataclass

from .lines import GOOD_BREAK, LINE_WIDTH, MAX_LINES, break_spans, piece_break_cost, split_lines
from .srt import Cue
from .text import CLOSING_BRACKETS, PUNCTUATION, SENTENCE_MARKS, display_width, is_alnum
from .whisperx import Segment

MAX_CUE_WIDTH = LINE_WIDTH * MAX_LINES
MAX_CUE_SECONDS = 7.0
# A silence between words at least this long is a good place for a cut.
PAUSE_SECONDS = 0.5
# Reading time: 8 full-width characters a second, at least 1 s, and no more
# than 4 s of extension for a long cue.
READ_CHARS_PER_SECOND = 8.0
MIN_CUE_SECONDS = 1.0
MAX_READ_SECONDS = 4.0
# Characters a WhisperX word may lie ahead of where the text was matched.
WORD_LOOKAHEAD = 8
# The cost of one more cue, of a line or cue cut that must not be made, the
# width a cue cut without a mark or pause keeps at least, and the size of a
# fragment never left alone before a sentence end.
CUE_COST = 3.0
BAD = 1000.0
FAIR_WIDTH = MAX_CUE_WIDTH * 0.4
FRAGMENT_CHARS = 4
# What a cue cut costs more than a line break at a blank inside a name
# ("ima | sasuke") and at a place no line would be broken.
CUT_IN_NAME = 4.0
CUT_IN_WORD = 8.0
# Cues that start together (overlapping segments) are shown one after the
# other, each for at least this long.
MIN_SHOWN_MS = 200


# --- Characters and their times ----------------------------------------------------


@dataclass
class Char:
    text: str
    start: float
    end: float
    space_before: bool = False


@dataclass
class _Heard:
    """A character of the text with the times its word gave it (start, end),
    if any, before the characters without times are given theirs."""
    text: str
    space_before: bool
    times: tuple[float, float] | None = None


def segment_chars(seg: Segment) -> list[Char]:
    """The segment's characters, taken from its text (blanks become
    `space_before`), each with a start and end inside the segment.

    For Japanese, WhisperX's words are single characters stripped of blanks,
    and digits and Latin letters often have no times: the text is the only
    source of the characters and blanks, the words only of times."""
    heard: list[_Heard] = []
    blank = False
    for c in seg.text:
        if c.isspace():
            blank = bool(heard)
            continue
        heard.append(_Heard(c, blank))
        blank = False
    compact = "".join(h.text for h in heard)
    at = 0
    for w in seg.words:
        word = "".join(w.text.split())
        if not word:
            continue
        found = compact.find(word, at, at + len(word) + WORD_LOOKAHEAD)
        if found < 0:
            continue  # a word the text does not have: its times are of no use
        span = heard[found:found + len(word)]
        if w.start is not None and w.end is not None and w.end >= w.start:
            step = (w.end - w.start) / len(span)
            for k, h in enumerate(span):
                h.times = (w.start + step * k, w.start + step * (k + 1))
        elif w.start is not None:
            span[0].times = (w.start, w.start)
        elif w.end is not None:
            span[-1].times = (w.end, w.end)
        at = found + len(word)
    return _fill_times(heard, seg.start, seg.end)


def _fill_times(heard: list[_Heard], start: float, end: float) -> list[Char]:
    """Known times are kept (inside the segment, never going back); a run of
    characters without times is shared out between the end of the timed
    character before it (or the segment's start) and the start of the one
    after it (or the segment's end). Punctuation takes no time, so a run
    that begins after a mark begins where the speech before it ended."""
    known: list[tuple[float, float] | None] = []
    last = start
    for h in heard:
        if h.times is None:
            known.append(None)
            continue
        s = min(max(h.times[0], last, start), end)
        known.append((s, min(max(h.times[1], s), end)))
        last = s
    chars: list[Char] = []
    i, n = 0, len(heard)
    while i < n:
        times = known[i]
        if times is not None:
            chars.append(Char(heard[i].text, times[0], times[1], heard[i].space_before))
            i += 1
            continue
        j = i
        while j < n and known[j] is None:
            j += 1
        after = known[j] if j < n else None
        lo = chars[-1].end if chars else start
        hi = max(lo, after[0] if after is not None else end)
        weights = [0.0 if h.text in PUNCTUATION else 1.0 for h in heard[i:j]]
        total, acc = sum(weights) or 1.0, 0.0
        for h, w in zip(heard[i:j], weights):
            first = lo + (hi - lo) * acc / total
            acc += w
            chars.append(Char(h.text, first, lo + (hi - lo) * acc / total, h.space_before))
        i = j
    # A long word before a run can end after the next word starts: keep the
    # starts in the text's order, so that cues stay in it too.
    last = start
    for ch in chars:
        ch.start = last = max(ch.start, last)
        ch.end = max(ch.end, ch.start)
    return chars


def add_punctuation(chars: list[Char], additions: dict[int, str]) -> None:
    """Inserts the punctuation in `additions` (core-character count → mark)
    after the character where that count is reached."""
    count, k = 0, 0
    while k < len(chars):
        ch = chars[k]
        if ch.text not in PUNCTUATION:
            count += 1
            if count in additions:
                chars.insert(k + 1, Char(additions.pop(count), ch.end, ch.end))
                k += 1
        k += 1


# --- Pieces and cues ---------------------------------------------------------------------


@dataclass
class Piece:
    """A run of text no line or cue may be cut inside (break_spans)."""
    text: str
    start: float
    end: float
    space_before: bool
    blank_kept: bool  # the blank before it is shown (between Latin words and numbers)


def segment_pieces(chars: list[Char]) -> list[Piece]:
    text, where = "", []
    for ch in chars:
        if ch.space_before and text:
            text += " "
        where.append(len(text))
        text += ch.text
    index = {pos: k for k, pos in enumerate(where)}
    pieces = []
    for a, b in break_spans(text):
        k0, k1 = index[a], index[b - 1]
        part = _shown_blanks(text[a:b])
        # A piece too wide for any line (a long run of Latin without blanks)
        # is cut where it must be.
        while display_width(part) > LINE_WIDTH:
            n = 1
            while display_width(part[: n + 1]) <= LINE_WIDTH:
                n += 1
            m = sum(1 for c in part[:n] if not c.isspace())
            pieces.append(_piece(part[:n], chars[k0:k0 + m]))
            part, k0 = part[n:].lstrip(), k0 + m
        pieces.append(_piece(part, chars[k0:k1 + 1]))
    return pieces


def _shown_blanks(text: str) -> str:
    """The text with only the blanks between Latin letters or digits."""
    return "".join(
        c for k, c in enumerate(text)
        if not c.isspace() or (0 < k < len(text) - 1 and is_alnum(text[k - 1]) and is_alnum(text[k + 1]))
    )


def _piece(text: str, chars: list[Char]) -> Piece:
    first = chars[0]
    return Piece(text, first.start, max(c.end for c in chars), first.space_before, False)


def _mark_kept_blanks(pieces: list[Piece]) -> None:
    for prev, p in zip(pieces, pieces[1:]):
        p.blank_kept = p.space_before and is_alnum(prev.text[-1]) and is_alnum(p.text[0])


def ends_sentence(text: str) -> bool:
    return text.rstrip("".join(CLOSING_BRACKETS))[-1:] in SENTENCE_MARKS


def after_mark(prev: str, blank: bool) -> bool:
    """A cut after the character `prev` (with a blank after it, or not)
    comes after punctuation, a closing bracket or a blank."""
    return blank or prev in PUNCTUATION or prev in CLOSING_BRACKETS


def core_count(text: str) -> int:
    return sum(1 for c in text if not c.isspace() and c not in PUNCTUATION and c not in CLOSING_BRACKETS)


class _Sentence:
    """The pieces of one sentence (its last piece ends the sentence or the
    segment) and what the cut search needs of them."""

    def __init__(self, pieces: list[Piece]):
        self.p = pieces
        n = len(pieces)
        self.prefix = [0.0]
        for k, p in enumerate(pieces):
            self.prefix.append(self.prefix[-1] + display_width(p.text) + (0.5 if p.blank_kept and k else 0.0))
        # cost[k]: a break between pieces k-1 and k; soft[k]: after a mark or a blank
        self.cost = [0] * (n + 1)
        self.soft = [True] * (n + 1)
        for k in range(1, n):
            a, b = pieces[k - 1], pieces[k]
            self.cost[k] = piece_break_cost(a.text, b.text, b.space_before)
            self.soft[k] = self.cost[k] == 0
        # A cue cut is dearer than a line break at the same place: the two
        # halves are never seen together, so a cut inside a name or a word
        # is worse.
        self.cut = [0.0] * (n + 1)
        for k in range(1, n):
            a, b = pieces[k - 1], pieces[k]
            self.cut[k] = self.cost[k] + (CUT_IN_NAME if a.text[-1:].isascii() and b.blank_kept else 0.0) \
                + (CUT_IN_WORD if self.cost[k] > GOOD_BREAK else 0.0)
        self.after_mark = [k == 0 or k == n or after_mark(pieces[k - 1].text[-1], pieces[k].space_before)
                           for k in range(n + 1)]
        self.pause = [k > 0 and k < n and pieces[k].start - pieces[k - 1].end >= PAUSE_SECONDS for k in range(n + 1)]
        # The width of pieces i..j is prefix[j] - edge[i]: a kept blank
        # before the first piece of a line is not shown.
        self.edge = [w + (0.5 if k and k < n and pieces[k].blank_kept else 0.0) for k, w in enumerate(self.prefix)]

    def lines(self, i: int, j: int, w: float) -> tuple[float, int | None]:
        """The cost of showing pieces i..j (w wide) as one cue and where its
        line break goes (None: one line). Too wide, or only a bad break: BAD."""
        if w <= LINE_WIDTH:
            return 0.0, None
        if w > MAX_CUE_WIDTH:
            return BAD, None
        best, at = BAD, None
        # Only breaks that leave both lines narrow enough: a few pieces
        # around the middle, found by bisection on the running widths.
        lo = bisect.bisect_left(self.prefix, self.prefix[j] - LINE_WIDTH - 0.5, i + 1, j)
        hi = bisect.bisect_right(self.prefix, self.prefix[i] + LINE_WIDTH + 0.5, i + 1, j)
        prefix, edge, costs = self.prefix, self.edge, self.cost
        for k in range(lo, hi):
            wl, wr = prefix[k] - edge[i], prefix[j] - edge[k]
            if wl > LINE_WIDTH or wr > LINE_WIDTH or costs[k] > GOOD_BREAK:
                continue
            score = costs[k] + abs(wl - wr) * 0.25
            if score < best:
                best, at = score, k
        return best, at

    def cue_cost(self, i: int, j: int, w: float) -> float:
        """The cost of pieces i..j (w wide) as one cue, but for its line break."""
        n = len(self.p)
        cost = CUE_COST
        seconds = self.p[j - 1].end - self.p[i].start
        if seconds > MAX_CUE_SECONDS and w >= 6 and j - i > 1:
            cost += 30 + 5 * (seconds - MAX_CUE_SECONDS)
        hard_start = i > 0 and not self.soft[i] and not self.pause[i]
        hard_end = j < n and not self.soft[j] and not self.pause[j]
        if hard_start or hard_end:
            # A cut without a mark or a pause leaves a fair part on each side.
            cost += max(0.0, FAIR_WIDTH - w) * 1.5
        if not self.after_mark[i] and j == n and core_count(self.text(i, j)) <= FRAGMENT_CHARS:
            cost += BAD  # a few characters cut off before the sentence's end
        return cost

    def text(self, i: int, j: int) -> str:
        out = ""
        for k in range(i, j):
            if k > i and self.p[k].blank_kept:
                out += " "
            out += self.p[k].text
        return out

    def cuts(self) -> list[tuple[int, int, int | None]]:
        """The cues (first piece, end piece, line break) of least total cost."""
        n = len(self.p)
        best: list[tuple[float, int, int | None]] = [(0.0, 0, None)]
        best.extend([(math.inf, 0, None)] * n)
        for j in range(1, n + 1):
            cut = self.cut[j] if j < n and not self.pause[j] else 0
            for i in range(j - 1, -1, -1):
                w = self.prefix[j] - self.edge[i]
                if w > MAX_CUE_WIDTH and j - i > 1:
                    break
                total = best[i][0] + cut + self.cue_cost(i, j, w)
                if total >= best[j][0]:
                    continue  # no better than the cue already found, whatever its lines
                line_cost, at = self.lines(i, j, w)
                total += line_cost
                if total < best[j][0]:
                    best[j] = (total, i, at)
        out, j = [], n
        while j > 0:
            _, i, at = best[j]
            out.append((i, j, at))
            j = i
        return out[::-1]


def chunk_pieces(pieces: list[Piece]) -> list[tuple[str, list[str], float, float]]:
    """One segment's cues: (text, lines, start, end). A sentence end always
    ends a cue; within a sentence the cuts are chosen together, for the
    least cost of cuts and line breaks (piece_break_cost),
    with no line wider than LINE_WIDTH and no bad line break: a cue that
    cannot be broken well becomes two cues."""
    _mark_kept_blanks(pieces)
    sentences, first = [], 0
    for k, p in enumerate(pieces):
        if ends_sentence(p.text) or k + 1 == len(pieces):
            sentences.append(_Sentence(pieces[first:k + 1]))
            first = k + 1
    out = []
    for sentence in sentences:
        for i, j, at in sentence.cuts():
            if at is None:
                lines = [sentence.text(i, j)]
            else:
                lines = [sentence.text(i, at), sentence.text(at, j)]
            if len(lines) == 1 and display_width(lines[0]) > LINE_WIDTH:
                lines = split_lines(lines[0])
            out.append(("".join(lines), lines, sentence.p[i].start, sentence.p[j - 1].end))
    return out


def reading_ms(text: str) -> int:
    """How long a cue must be shown to be read."""
    width = display_width(text.replace("\n", ""))
    return int(min(max(MIN_CUE_SECONDS, width / READ_CHARS_PER_SECOND), MAX_READ_SECONDS) * 1000)


@dataclass
class _Shown:
    """A cue's times (ms) while they are made readable, and its text."""
    start_ms: int
    end_ms: int
    text: str


def build_cues(segments: list[Segment], punctuation: dict[int, dict[int, str]] | None = None) -> list[Cue]:
    """All cues of a result, in time order, with readable durations and no
    overlap. `punctuation` maps a segment's index to marks to add."""
    raw: list[_Shown] = []
    for n, seg in enumerate(segments):
        chars = segment_chars(seg)
        if punctuation and n in punctuation:
            add_punctuation(chars, dict(punctuation[n]))
        for _, lines, start, end in chunk_pieces(segment_pieces(chars)):
            raw.append(_Shown(int(round(start * 1000)), int(round(end * 1000)), "\n".join(lines)))
    raw.sort(key=lambda c: c.start_ms)
    for prev, cur in zip(raw, raw[1:]):
        if cur.start_ms < prev.start_ms + MIN_SHOWN_MS:
            cur.start_ms = prev.start_ms + MIN_SHOWN_MS
            cur.end_ms = max(cur.end_ms, cur.start_ms)
    cues, prev_end = [], 0
    for k, shown in enumerate(raw):
        start, end, text = shown.start_ms, shown.end_ms, shown.text
        need = reading_ms(text)
        # A few words in a long segment (speech, then silence) are not left
        # on screen for the whole segment.
        end = min(max(end, start + need), start + max(need, int(MAX_CUE_SECONDS * 1000)))
        if k + 1 < len(raw):
            end = min(end, raw[k + 1].start_ms)
        if end - start < need:
            # Still too short to read: show it earlier, in the silence before
            # it, but never over the cue before.
            start = min(start, max(prev_end, end - need))
        cues.append(Cue(start, end, text))
        prev_end = end
    return cues
