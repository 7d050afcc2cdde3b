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
# A reply that fails the check is asked for once more.
REPLY_ATTEMPTS = 2


def build_prompt(batch: list[tuple[int, str, str]]) -> str:
    terms = "、".join(bc.glossary_terms())
    return (
        "あなたは釣り動画（シーバスフィッシング）の日本語字幕の校正者です。\n"
        "以下の字幕は音声認識の結果です。誤認識・誤字・表記ゆれだけを直してください。\n"
        "規則:\n"
        "- 字幕の数・id・time は変えない。字幕を結合・分割・並べ替えしない。\n"
        "- 意味や言い回しは変えない。内容を足さない・削らない。\n"
        "- 各字幕の text は空にしない。改行（\\n）の位置はできるだけそのまま。\n"
        "- 釣り用語は次の表記に合わせる: " + terms + "\n"
        "出力は次の形の JSON だけ: "
        '{"cues": [{"id": 番号, "time": "元の time", "text": "校正後の字幕"}]}\n'
        "字幕:\n" + bc.cue_payload(batch)
    )


def changed_characters(before: str, after: str) -> int:
    """Characters replaced, added or dropped, ignoring width, kana form and blanks."""
    a, b = bc.normalized_for_compare(before), bc.normalized_for_compare(after)
    ops = difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes()
    return sum(max(i2 - i1, j2 - j1) for tag, i1, i2, j1, j2 in ops if tag != "equal")


def change_is_reasonable(before: str, after: str) -> bool:
    """A correction fixes words; it does not rewrite the cue. Up to half the
    cue's characters (at least 4, so that a short cue can get one term
    right) may change."""
    limit = max(4, math.ceil(len(bc.normalized_for_compare(before)) * 0.5))
    return changed_characters(before, after) <= limit


def check_reply(batch: list[tuple[int, str, str]], items: list[dict]) -> list[str]:
    """The corrected texts of `batch`, in order, when the reply keeps every
    cue, its id and timing, and changes each text within reason; otherwise
    ChainError naming the first fault."""
    if len(items) != len(batch):
        raise bc.ChainError(f"字幕の数が違います（送信 {len(batch)} 件、応答 {len(items)} 件）")
    texts = []
    for (cue_id, timing, before), item in zip(batch, items):
        if item.get("id") != cue_id:
            raise bc.ChainError(f"字幕 {cue_id} の番号が応答で {item.get('id')!r} になっています")
        if item.get("time", timing) != timing:
            raise bc.ChainError(f"字幕 {cue_id} の時刻が変わっています")
        after = item.get("text")
        if not isinstance(after, str) or not after.strip():
            raise bc.ChainError(f"字幕 {cue_id} が空です")
        after = "\n".join(line.strip() for line in after.strip().splitlines() if line.strip())
        if not change_is_reasonable(before, after):
            raise bc.ChainError(f"字幕 {cue_id} の変更が大きすぎます: 「{before}」→「{after}」")
        lines = after.split("\n")
        if len(lines) > bc.MAX_LINES or any(bc.display_width(x) > bc.LINE_WIDTH + 2 for x in lines):
            after = "\n".join(bc.split_lines("".join(lines) if _all_cjk_joins(lines) else " ".join(lines)))
        texts.append(after)
    return texts


def _all_cjk_joins(lines: list[str]) -> bool:
    """Japanese lines join without a blank; Latin words need one."""
    return all(not (a[-1:].isascii() and b[:1].isascii()) for a, b in zip(lines, lines[1:]))


def correct_with_gemini(cues: list[bc.Cue], key: str, sleep=time.sleep) -> list[bc.Cue]:
    out = []
    for first in range(0, len(cues), CUES_PER_REQUEST):
        chunk = cues[first:first + CUES_PER_REQUEST]
        batch = [(first + k + 1, bc.format_timing(c), c.text) for k, c in enumerate(chunk)]
        prompt = build_prompt(batch)
        for attempt in range(1, REPLY_ATTEMPTS + 1):
            try:
                texts = check_reply(batch, bc.parse_cue_reply(bc.gemini_generate(prompt, key, GEMINI_MODEL, sleep)))
                break
            except bc.ApiError:
                raise  # already retried where that helps
            except bc.ChainError as e:
                if attempt == REPLY_ATTEMPTS:
                    raise bc.ChainError(f"Gemini の応答が不正です（{REPLY_ATTEMPTS} 回）: {e}") from None
                print(bc.scrub(f"Gemini の応答が不正なため再試行します: {e}", key), flush=True)
        print(f"Gemini校正: 字幕 {batch[0][0]}〜{batch[-1][0]} / {len(cues)} 件", flush=True)
        out.extend(bc.Cue(c.start_ms, c.end_ms, t) for c, t in zip(chunk, texts))
    return out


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


def main(argv: list[str]) -> int:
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
            cues = correct_with_gemini(cues, key)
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
