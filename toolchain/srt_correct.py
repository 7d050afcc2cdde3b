"""Brenvik 字幕自動生成ツール — step 3 (Gemini校正).

    python srt_correct.py {stem}_raw.srt

Corrects the subtitle text with Gemini and writes {stem}_raw_corrected.srt
beside the input. Timing and cue count never change. Without an API key it
applies only a local pass over the fishing glossary and says so.
"""

# Paste your Gemini API key between the quotation marks. The environment
# variable GEMINI_API_KEY, when set, is used instead.
API_KEY = "ここに貼り付ける"

# The Gemini model that answers the requests.
GEMINI_MODEL = "gemini-2.5-flash"

import difflib
import math
import os
import re
import sys
import time
import unicodedata

try:
    import brenvik_common as bc
except ImportError:
    sys.stderr.write("エラー: brenvik_common.py が見つかりません。srt_correct.py と同じフォルダに置いてください\n")
    sys.exit(1)

# Cues per request: small enough for a reliable reply, large enough to give
# the model the context of the talk.
CUES_PER_REQUEST = 40
# A reply that breaks the cue list is asked for once more.
REPLY_ATTEMPTS = 2


def build_prompt(batch: list[tuple[int, str, str]]) -> str:
    terms = "、".join(bc.glossary_terms())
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
        "字幕:\n" + bc.cue_payload(batch)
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
        raise bc.ChainError(f"字幕の数が違います（送信 {len(batch)} 件、応答 {len(items)} 件）")
    texts = []
    for (cue_id, timing, before), item in zip(batch, items):
        if not _same_id(item.get("id"), cue_id):
            raise bc.ChainError(f"字幕 {cue_id} の番号が応答で {item.get('id')!r} になっています")
        if item.get("time", timing) != timing:
            raise bc.ChainError(f"字幕 {cue_id} の時刻が変わっています")
        after = item.get("text")
        if not isinstance(after, str) or not after.strip():
            raise bc.ChainError(f"字幕 {cue_id} が空です")
        after = "\n".join(line.strip() for line in after.strip().splitlines() if line.strip())
        lines = after.split("\n")
        if len(lines) > bc.MAX_LINES or any(bc.display_width(x) > bc.LINE_WIDTH + 2 for x in lines):
            after = "\n".join(bc.split_lines("".join(lines) if _all_cjk_joins(lines) else " ".join(lines)))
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
# glossary's spelling, as without a key): asking again with the same request
# at temperature 0 brings the same answer, and a wrong correction is worse
# than none.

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
    katakana = [_is_katakana_letter(c) for c in out]
    return bc.hiragana_to_katakana("".join(out)), katakana, src


def _ascii_alnum(c: str) -> bool:
    return c.isascii() and c.isalnum()


def _latin(c: str) -> bool:
    return c.isascii() and c.isalpha()


def _is_katakana_letter(c: str) -> bool:
    return "\u30a1" <= c <= "\u30fa"  # not ・ or ー


def _is_kana_word(term: str) -> bool:
    return all("\u30a1" <= c <= "\u30fc" for c in term)


_TERM_FORMS = sorted({_compare_form(t)[0] for t in bc.glossary_terms()}, key=len, reverse=True)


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
    lo = hi = None
    for tag, i1, i2, j1, j2 in opcodes:
        if i1 <= i <= i2:
            a, b = (j1 + i - i1,) * 2 if tag == "equal" else (j1, j2)
            lo = a if lo is None else min(lo, a)
            hi = b if hi is None else max(hi, b)
    return (lo, hi) if lo is not None else (0, 0)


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


def change_is_reasonable(before: str, after: str) -> bool:
    return cue_fault(before, after) is None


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


def _ask(batch: list[tuple[int, str, str]], key: str, sleep) -> list[str]:
    """The checked texts of one request: a reply that breaks the cue list is
    asked for once more; a refusal or a failed request is not (see
    brenvik_common)."""
    prompt = build_prompt(batch)
    for attempt in range(1, REPLY_ATTEMPTS + 1):
        try:
            return check_reply(batch, bc.parse_cue_reply(bc.gemini_generate(prompt, key, GEMINI_MODEL, sleep)))
        except bc.ApiError:
            raise
        except bc.ChainError as e:
            if attempt == REPLY_ATTEMPTS:
                raise bc.ChainError(f"Gemini の応答が不正です（{REPLY_ATTEMPTS} 回）: {e}") from None
            print(bc.scrub(f"Gemini の応答が不正なため再試行します: {e}", key), flush=True)
    raise AssertionError("unreachable")


def correct_with_gemini(cues: list[bc.Cue], key: str, sleep=time.sleep) -> list[bc.Cue]:
    texts = [c.text for c in cues]
    pending = [(first, min(first + CUES_PER_REQUEST, len(cues))) for first in range(0, len(cues), CUES_PER_REQUEST)]
    while pending:
        lo, hi = pending.pop(0)
        batch = [(k + 1, bc.format_timing(cues[k]), cues[k].text) for k in range(lo, hi)]
        try:
            got = _ask(batch, key, sleep)
        except bc.ReplyCutShort as e:
            if hi - lo == 1:
                raise bc.ChainError(f"{e}（字幕 {lo + 1}）") from None
            # The same request would be cut at the same place; half of it
            # needs half the reply.
            mid = (lo + hi) // 2
            print(f"Gemini の応答が途中で切れたため、字幕 {lo + 1}〜{hi} を 2 回に分けて送り直します", flush=True)
            pending[:0] = [(lo, mid), (mid, hi)]
            continue
        except bc.ReplyRefused as e:
            raise bc.ChainError(f"{e}（字幕 {lo + 1}〜{hi}）") from None
        for k, why in refused_changes(batch, got).items():
            got[k] = glossary_fix(batch[k][2])[0]
            print(f"字幕 {batch[k][0]} は元の字幕のままにします（{why}）", flush=True)
        texts[lo:hi] = got
        print(f"Gemini校正: 字幕 {lo + 1}〜{hi} / {len(cues)} 件", flush=True)
    return [bc.Cue(c.start_ms, c.end_ms, t) for c, t in zip(cues, texts)]


# --- Local glossary pass (no key) --------------------------------------------

_PARTICLES = set("がをにはのでともへやかよねな")


def _halfwidth_map() -> dict[str, str]:
    """Full-width katakana (and the long-vowel mark) to half-width forms."""
    m = {}
    for cp in range(0xFF61, 0xFFA0):
        half = chr(cp)
        full = unicodedata.normalize("NFKC", half)
        if len(full) == 1 and full not in m:
            m[full] = half
    for cp in range(0x30A1, 0x30FB):
        full = chr(cp)
        base, *marks = unicodedata.normalize("NFD", full)
        if marks and base in m and full not in m:
            m[full] = m[base] + {"\u3099": "\uff9e", "\u309a": "\uff9f"}.get(marks[0], "")
    return m


_HALF = _halfwidth_map()


def _variants(term: str) -> list[tuple[str, bool]]:
    """Other spellings of a glossary term that mean exactly that term:
    full-width Latin, half-width katakana, hiragana. The flag marks the
    hiragana form, which only counts as the term on its own (see below)."""
    forms = []
    wide = "".join(chr(ord(c) + 0xFEE0) if "!" <= c <= "~" else c for c in term)
    half = "".join(_HALF.get(c, c) for c in term)
    hira = bc.katakana_to_hiragana(term)
    for form, is_hira in ((wide, False), (half, False), (hira, True)):
        if form != term and (form, is_hira) not in forms:
            forms.append((form, is_hira))
    return forms


def _build_glossary_matcher():
    table = {}
    for term in bc.glossary_terms():
        for form, is_hira in _variants(term):
            # Short hiragana forms (はく, えい, ばち) are everyday words.
            if is_hira and len(form) < 3:
                continue
            table.setdefault(form, (term, is_hira))
    pattern = re.compile("|".join(re.escape(f) for f in sorted(table, key=len, reverse=True)))
    return pattern, table


_GLOSSARY_RE, _GLOSSARY = _build_glossary_matcher()


def _is_hiragana(c: str) -> bool:
    return "\u3041" <= c <= "\u309f"


def glossary_fix(text: str) -> tuple[str, list[tuple[str, str]]]:
    """Writes the glossary's terms in their own width and kana form. A
    hiragana form counts only where it stands alone: not inside a longer
    hiragana word (ひらめき stays), but a particle may follow (ひらめが)."""
    changes = []

    def replace(m: re.Match) -> str:
        term, is_hira = _GLOSSARY[m.group(0)]
        if is_hira:
            before = text[m.start() - 1] if m.start() > 0 else ""
            after = text[m.end()] if m.end() < len(text) else ""
            if (_is_hiragana(before) and before not in _PARTICLES) or (
                _is_hiragana(after) and after not in _PARTICLES
            ):
                return m.group(0)
        changes.append((m.group(0), term))
        return term

    return _GLOSSARY_RE.sub(replace, text), changes


def glossary_pass(cues: list[bc.Cue]) -> tuple[list[bc.Cue], list[str]]:
    """The cues with glossary fixes and one line per change made."""
    out, report = [], []
    for n, cue in enumerate(cues, 1):
        fixed, changes = glossary_fix(cue.text)
        report.extend(f"  字幕 {n}: {a} → {b}" for a, b in changes)
        out.append(bc.Cue(cue.start_ms, cue.end_ms, fixed))
    return out, report


# --- The step ------------------------------------------------------------------


def main(argv: list[str], sleep=time.sleep) -> int:
    bc.use_utf8_console()
    if len(argv) != 2:
        return bc.fail("使い方: python srt_correct.py {stem}_raw.srt")
    src = argv[1]
    key = bc.resolve_api_key(API_KEY)
    try:
        cues = bc.read_srt_file(src)
        dst = bc.sibling_path(src, "_corrected.srt")
        if not cues:
            print("字幕がありません（音声なし）: 空の字幕ファイルをそのまま出力します", flush=True)
        elif key is None:
            cues, report = glossary_pass(cues)
            print(f"用語の表記を統一しました: {len(report)} 件", flush=True)
            for line in report:
                print(line, flush=True)
            print("AI校正はスキップしました: APIキーが設定されていません"
                  "（srt_correct.py の API_KEY に貼り付けてください）", flush=True)
        else:
            before = cues
            cues = correct_with_gemini(cues, key, sleep)
            changed = sum(1 for a, b in zip(before, cues) if a.text != b.text)
            print(f"Gemini校正が完了しました: {len(cues)} 件中 {changed} 件を修正", flush=True)
        bc.write_atomically(dst, bc.format_srt(cues).encode("utf-8"))
    except bc.ChainError as e:
        return bc.fail(str(e), key)
    except OSError as e:
        return bc.fail(f"書き込めません: {e.filename or ''} ({e.strerror or e})", key)
    print(f"出力: {os.path.basename(dst)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
