"""Step 3's correction: the prompt, the check that a reply keeps every cue
(its number, timing and a text), and the check, cue by cue, of what a
correction may change, so that a correction never changes what was said.
Cues go in few large requests (cue_exchange); a cue whose correction fails
the check keeps its own text with the glossary's spelling."""

from __future__ import annotations

import difflib
import math
import re
import unicodedata

from .cue_exchange import (CUE_REPLY_SCHEMA, ReplyUnusable, cue_payload, even_batches, in_halves, parse_cue_reply,
                           request_timeout)
from .gemini import ApiError, Client, ReplyRefused
from .glossary import glossary_fix, glossary_terms
from .lines import LINE_WIDTH, MAX_LINES, split_lines
from .srt import Cue, format_timing
from .step import ChainError, scrub
from .text import LONG_VOWEL_MARKS, display_width, hiragana_to_katakana, is_katakana_letter

# A reply that breaks the cue list is asked for once more.
REPLY_ATTEMPTS = 2
# A batch larger than this whose reply stays unusable is sent again in
# halves; one this small fails the step, as a reply that cannot be used.
SMALL_BATCH = 40


def build_prompt(batch: list[tuple[int, str, str]]) -> str:
    terms = "、".join(glossary_terms())
    return (
        "あなたは釣り動画（シーバスフィッシング）の日本語字幕の校正者です。\n"
        "以下の字幕は音声認識の結果です。誤認識・誤字・表記ゆれだけを直してください。\n"
        "規則:\n"
        "- 字幕の数・id・time は変えない。字幕を結合・分割・並べ替えしない。\n"
        "- 字幕の間で文字を移さない（文の途中で切れていてもそのまま）。\n"
        "- 意味や言い回しは変えない。内容を足さない・削らない。\n"
        "- 数字と英単語は変えない（次の釣り用語に直す場合を除く）。\n"
        "- 各字幕の text は空にしない。改行（\\n）の位置はできるだけそのまま。\n"
        "- 釣り用語は次の表記に合わせる: " + terms + "\n"
        "出力は次の形の JSON だけ: "
        '{"cues": [{"id": 番号, "time": "元の time", "text": "校正後の字幕"}]}\n'
        "字幕:\n" + cue_payload(batch)
    )


def _same_id(value, cue_id: int) -> bool:
    """The id as sent; "12" for 12 is the same id written as a string."""
    if isinstance(value, bool):
        return False
    return value == cue_id or (isinstance(value, str) and value.strip() == str(cue_id))


def check_reply(batch: list[tuple[int, str, str]], items: list[dict]) -> list[str]:
    """The corrected texts of `batch`, in order, when the reply keeps every
    cue, its id and timing, and leaves no text empty; otherwise ChainError
    naming the first fault. What the texts say is judged afterwards, cue by
    cue (refused_changes)."""
    if len(items) != len(batch):
        raise ChainError(f"字幕の数が違います（送信 {len(batch)} 件、応答 {len(items)} 件）")
    texts = []
    for (cue_id, timing, before), item in zip(batch, items):
        if not _same_id(item.get("id"), cue_id):
            raise ChainError(f"字幕 {cue_id} の番号が応答で {item.get('id')!r} になっています")
        if item.get("time", timing) != timing:
            raise ChainError(f"字幕 {cue_id} の時刻が変わっています")
        after = item.get("text")
        if not isinstance(after, str) or not after.strip():
            raise ChainError(f"字幕 {cue_id} が空です")
        after = "\n".join(line.strip() for line in after.strip().splitlines() if line.strip())
        lines = after.split("\n")
        if len(lines) > MAX_LINES or any(display_width(x) > LINE_WIDTH + 2 for x in lines):
            after = "\n".join(split_lines("".join(lines) if _all_cjk_joins(lines) else " ".join(lines)))
        texts.append(after)
    return texts


def _all_cjk_joins(lines: list[str]) -> bool:
    """Japanese lines join without a blank; Latin words need one."""
    return all(not (a[-1:].isascii() and b[:1].isascii()) for a, b in zip(lines, lines[1:]))


# --- What a correction may change ----------------------------------------------------------
#
# A correction fixes what the recogniser misheard; it must not change what was
# said. Two versions of a cue are compared in one form: NFKC (full-width
# Latin and digits, half-width katakana), hiragana as katakana, Latin in lower
# case, blanks dropped except one between two Latin letters or digits (there
# it separates words: "Realis Jerkbait" is not "RealisJerkbait"). In that form:
#
# - An edit that writes a glossary term is the correction wanted and costs
#   nothing, unless it changes a term that was already there (DUO → ZENAQ),
#   or writes a katakana term over kana that do not sound like it (よし → シーバス).
# - Every other edit counts its characters, and may not touch a digit run
#   or a Latin word (35センチ → 53センチ, 120SP → 12SP, Realis → Reals), nor
#   put something else in place of a word the recogniser wrote in katakana:
#   katakana spell a sound (ルアー, バレた), and only another sound-alike term
#   from the glossary is a correction of it (バレた → 釣れた is not).
# - A short cue (up to SHORT_CUE characters: about a second of reading, the
#   least time a cue is shown) may change by two characters at most; a longer
#   one by one more for every two characters beyond that, about half of it.
# - Text never moves between neighbouring cues: the cut between them stays
#   where it was (moved_text).
#
# A cue whose correction breaks these rules keeps its own text (with the
# glossary's spelling, as without a key), and the rest of the reply is used.
# It is not asked for again: replies differ from one request to the next, so
# another might pass, but each costs one of the day's few requests, and a
# wrong correction is worse than none. What keeps the text safe is this
# check, not any sameness of replies.

SHORT_CUE = 8
_TOKEN = re.compile(r"[0-9]+|[a-z]+")


def _compare_form(text: str) -> tuple[str, list[bool], list[int]]:
    """`text` in the form versions are compared in; for each of its
    characters, whether it was a katakana letter, and where it came from in
    `text` (to quote the cue's own words)."""
    out: list[str] = []
    src: list[int] = []
    blank = False
    for k, c in enumerate(text):
        for n in unicodedata.normalize("NFKC", c):
            if n.isspace():
                blank = True
                continue
            if unicodedata.combining(n) and out:
                joined = unicodedata.normalize("NFC", out[-1] + n)  # ｶﾞ read one sign at a time
                if len(joined) == 1:
                    out[-1] = joined
                    continue
            if blank and out and _ascii_alnum(out[-1]) and _ascii_alnum(n):
                out.append(" ")
                src.append(k)
            blank = False
            out.append(n.lower() if n.isascii() else n)
            src.append(k)
    katakana = [is_katakana_letter(c) for c in out]
    return hiragana_to_katakana("".join(out)), katakana, src


def _ascii_alnum(c: str) -> bool:
    return c.isascii() and c.isalnum()


def _latin(c: str) -> bool:
    return c.isascii() and c.isalpha()


def _is_kana_word(term: str) -> bool:
    return all(is_katakana_letter(c) or c in LONG_VOWEL_MARKS for c in term)


_TERM_FORMS = sorted({_compare_form(t)[0] for t in glossary_terms()}, key=len, reverse=True)


def _term_spans(form: str) -> list[tuple[int, int, str]]:
    """Where glossary terms stand in a compared form. A Latin term counts
    only as a whole word (ima is not inside imagine)."""
    spans = []
    for term in _TERM_FORMS:
        at = form.find(term)
        while at >= 0:
            end = at + len(term)
            whole = not (_latin(term[0]) and at > 0 and _latin(form[at - 1])) and not (
                _latin(term[-1]) and end < len(form) and _latin(form[end])
            )
            if whole:
                spans.append((at, end, term))
            at = form.find(term, at + 1)
    return spans


def _map_position(opcodes, i: int) -> tuple[int, int]:
    """Where position `i` of the first text falls in the second: one place
    inside an unchanged run, the whole range of an edit that touches it."""
    lo: int | None = None
    hi: int | None = None
    for tag, i1, i2, j1, j2 in opcodes:
        if i1 <= i <= i2:
            a, b = (j1 + i - i1,) * 2 if tag == "equal" else (j1, j2)
            lo = a if lo is None else min(lo, a)
            hi = b if hi is None else max(hi, b)
    return (lo, hi) if lo is not None and hi is not None else (0, 0)


def _touches(span: tuple[int, int], spans) -> bool:
    """An edit at `span` touches one of `spans`: they overlap, or the edit
    inserts strictly inside one."""
    i1, i2 = span
    if i1 == i2:
        return any(s < i1 < e for s, e, *_ in spans)
    return any(i1 < e and s < i2 for s, e, *_ in spans)


def change_limit(before: str) -> int:
    n = len(_compare_form(before)[0])
    return 2 + max(0, math.ceil((n - SHORT_CUE) / 2))


def cue_fault(before: str, after: str) -> str | None:
    """Why the correction `before` → `after` changes what the cue says
    (None when it does not), by the rules above."""
    a, kata, _ = _compare_form(before)
    b = _compare_form(after)[0]
    ops = difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes()
    back = [(tag, j1, j2, i1, i2) for tag, i1, i2, j1, j2 in ops]
    old_terms, new_terms = _term_spans(a), _term_spans(b)
    old_tokens = [m.span() for m in _TOKEN.finditer(a)]
    new_tokens = [m.span() for m in _TOKEN.finditer(b)]

    def writes_term(i1, i2, j1, j2) -> bool:
        if j1 == j2 or _touches((i1, i2), old_terms):
            return False
        for s, e, term in new_terms:
            if s <= j1 and j2 <= e:
                if not _is_kana_word(term):
                    return True
                heard = a[_map_position(back, s)[0]:_map_position(back, e)[1]]
                if difflib.SequenceMatcher(None, heard, term, autojunk=False).ratio() >= 0.5:
                    return True
        return False

    changed = 0
    for tag, i1, i2, j1, j2 in ops:
        if tag == "equal" or writes_term(i1, i2, j1, j2):
            continue
        if _touches((i1, i2), old_tokens) or _touches((j1, j2), new_tokens):
            return "数字や英単語が変わっています"
        if tag == "replace" and any(kata[i1:i2]):
            return "カタカナの語が別の語になっています"
        changed += max(i2 - i1, j2 - j1)
    if changed > change_limit(before):
        return "変更が大きすぎます"
    return None


def _insignificant(text: str) -> bool:
    """Punctuation, symbols and blanks only: such may end one cue or the other."""
    return all(unicodedata.category(c)[0] in "PSZ" or c.isspace() for c in text)


def moved_text(before: tuple[str, str], after: tuple[str, str]) -> str | None:
    """The text that crossed the cut between two neighbouring cues when
    `before` (their texts as sent) became `after` (as corrected), or None.
    Both pairs are read as one text; where the old cut lands in the new text
    is found by aligning the two, and it must be where the new cut is, give
    or take the edits right at the cut and punctuation."""
    first, second = _compare_form(before[0])[0], _compare_form(before[1])[0]
    new_first, _, first_src = _compare_form(after[0])
    new_second, _, second_src = _compare_form(after[1])
    joined = new_first + new_second
    ops = difflib.SequenceMatcher(None, first + second, joined, autojunk=False).get_opcodes()
    lo, hi = _map_position(ops, len(first))
    cut = len(new_first)
    if cut < lo:  # the end of the first cue went into the second
        crossed = after[1][second_src[0]:second_src[lo - cut - 1] + 1]
    elif cut > hi:  # the start of the second cue went into the first
        crossed = after[0][first_src[hi]:first_src[cut - 1] + 1]
    else:
        return None
    return crossed if not _insignificant(crossed) else None


def refused_changes(batch: list[tuple[int, str, str]], texts: list[str]) -> dict[int, str]:
    """The corrections of `batch` (by index) that change what was said, each
    with the reason in a phrase for the log."""
    refused = {}
    for k, ((cue_id, _, before), after) in enumerate(zip(batch, texts)):
        fault = cue_fault(before, after)
        if fault:
            refused[k] = f"{fault}: 「{_one_line(before)}」→「{_one_line(after)}」"
    for k in range(len(batch) - 1):
        pair = (batch[k][2], batch[k + 1][2])
        crossed = moved_text(pair, (texts[k], texts[k + 1]))
        if crossed:
            why = f"字幕 {batch[k][0]} と {batch[k + 1][0]} の間で「{crossed}」が移っています"
            for n in (k, k + 1):
                refused.setdefault(n, why)
    return refused


def _one_line(text: str) -> str:
    return text.replace("\n", " ")


def _ask(batch: list[tuple[int, str, str]], client: Client) -> list[str]:
    """The checked texts of one request: a reply that breaks the cue list is
    asked for once more; a refusal or a failed request is not (see gemini)."""
    prompt = build_prompt(batch)
    for attempt in range(1, REPLY_ATTEMPTS + 1):
        try:
            reply = client.generate(prompt, CUE_REPLY_SCHEMA, request_timeout(len(batch)))
            return check_reply(batch, parse_cue_reply(reply))
        except ApiError:
            raise
        except ChainError as e:
            if attempt == REPLY_ATTEMPTS:
                raise ReplyUnusable(f"Gemini の応答が不正です（{REPLY_ATTEMPTS} 回）: {e}") from None
            print(scrub(f"Gemini の応答が不正なため再試行します: {e}", client.key), flush=True)
    raise AssertionError("unreachable")


def correct_with_gemini(cues: list[Cue], client: Client) -> list[Cue]:
    """The cues with Gemini's corrections, each checked on its own; timing
    and count never change."""
    texts = [c.text for c in cues]

    def ask(lo: int, hi: int) -> None:
        batch = [(k + 1, format_timing(cues[k]), cues[k].text) for k in range(lo, hi)]
        try:
            got = _ask(batch, client)
        except ReplyRefused as e:
            raise ChainError(f"{e}（字幕 {lo + 1}〜{hi}）") from None
        for k, why in refused_changes(batch, got).items():
            got[k] = glossary_fix(batch[k][2])[0]
            print(f"字幕 {batch[k][0]} は元の字幕のままにします（{why}）", flush=True)
        texts[lo:hi] = got
        print(f"Gemini校正: 字幕 {lo + 1}〜{hi} / {len(cues)} 件", flush=True)

    in_halves(even_batches(len(cues)), ask, "字幕", split_unusable_above=SMALL_BATCH)
    return [Cue(c.start_ms, c.end_ms, t) for c, t in zip(cues, texts)]
