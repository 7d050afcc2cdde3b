"""Brenvik 字幕自動生成ツール — step 2 (SRT生成).

    python srt_make.py {stem}.json

Turns the WhisperX result into {stem}_raw.srt beside it: cues of at most two
lines of about 18 full-width characters, cut at punctuation, pauses and word
ends, each long enough to read and never overlapping the next.
"""

# Paste your Gemini API key between the quotation marks (the same key as in
# srt_correct.py). It is only used to add missing punctuation; without it the
# script works fully offline. GEMINI_API_KEY, when set, is used instead.
API_KEY = "ここに貼り付ける"

# The Gemini model that answers the requests.
GEMINI_MODEL = "gemini-2.5-flash"

import json
import math
import os
import sys
from dataclasses import dataclass

try:
    import brenvik_common as bc
except ImportError:
    sys.stderr.write("エラー: brenvik_common.py が見つかりません。srt_make.py と同じフォルダに置いてください\n")
    sys.exit(1)

MAX_CUE_WIDTH = bc.LINE_WIDTH * bc.MAX_LINES
MAX_CUE_SECONDS = 7.0
# A silence between words at least this long is a good place for a cut.
PAUSE_SECONDS = 0.5
# Reading time: 8 full-width characters a second, at least 1 s, and no more
# than 4 s of extension for a long cue.
READ_CHARS_PER_SECOND = 8.0
MIN_CUE_SECONDS = 1.0
MAX_READ_SECONDS = 4.0
# Cues that start together (overlapping segments) are shown one after the
# other, each for at least this long.
MIN_SHOWN_MS = 200

SENTENCE_END = set("。！？!?")
SOFT_END = set("、，,…・")
PUNCTUATION = SENTENCE_END | SOFT_END | set("．")
ADDABLE = set("、。！？")
PUNCT_REQUEST_SIZE = 60


@dataclass
class Segment:
    start: float
    end: float
    text: str
    words: list  # of Token, empty when the result has no word times


@dataclass
class Token:
    text: str
    start: float | None
    end: float | None
    space_before: bool = False


# --- Reading the result ----------------------------------------------------------


def _number(value, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise bc.ChainError(f"{what} が数値ではありません")
    return float(value)


def parse_result(data) -> list[Segment]:
    """The segments of a WhisperX result, checked. Raises ChainError naming
    the first missing or wrong field."""
    if not isinstance(data, dict) or not isinstance(data.get("segments"), list):
        raise bc.ChainError("WhisperX の結果に segments の一覧がありません")
    out = []
    for n, seg in enumerate(data["segments"], 1):
        where = f"segments[{n - 1}]"
        if not isinstance(seg, dict):
            raise bc.ChainError(f"{where} がオブジェクトではありません")
        for field in ("start", "end", "text"):
            if field not in seg:
                raise bc.ChainError(f"{where} に {field} がありません")
        start, end = _number(seg["start"], f"{where}.start"), _number(seg["end"], f"{where}.end")
        if not isinstance(seg["text"], str):
            raise bc.ChainError(f"{where}.text が文字列ではありません")
        if end < start:
            raise bc.ChainError(f"{where} の end が start より前です")
        words = []
        raw_words = seg.get("words") or []
        if not isinstance(raw_words, list):
            raise bc.ChainError(f"{where}.words が一覧ではありません")
        for k, w in enumerate(raw_words):
            if not isinstance(w, dict) or not isinstance(w.get("word"), str):
                raise bc.ChainError(f"{where}.words[{k}] に word がありません")
            ws = _number(w["start"], f"{where}.words[{k}].start") if "start" in w else None
            we = _number(w["end"], f"{where}.words[{k}].end") if "end" in w else None
            words.append(Token(w["word"].strip(), ws, we, w["word"][:1].isspace()))
        out.append(Segment(start, end, seg["text"], words))
    return out


# --- Tokens ---------------------------------------------------------------------------


def _text_tokens(text: str) -> list[Token]:
    """Pieces of a segment without word times: a run of Latin letters and
    digits is one piece, any other character its own."""
    tokens, pending_space = [], False
    for c in text:
        if c.isspace():
            pending_space = True
            continue
        latin = c.isascii() and (c.isalnum() or c in "-'")
        if latin and tokens and not pending_space and tokens[-1].text[-1:].isascii() and tokens[-1].text[-1:].isalnum():
            tokens[-1].text += c
        else:
            tokens.append(Token(c, None, None, pending_space))
        pending_space = False
    return tokens


def _fill_times(tokens: list[Token], start: float, end: float) -> None:
    """Gives every token a start and end inside [start, end]: known times are
    kept (clamped), missing ones shared out by length between known ones."""
    n = len(tokens)
    if not n:
        return
    for t in tokens:
        for attr in ("start", "end"):
            v = getattr(t, attr)
            if v is not None:
                setattr(t, attr, min(max(v, start), end))
    i = 0
    while i < n:
        if tokens[i].start is not None and tokens[i].end is not None:
            i += 1
            continue
        j = i
        while j < n and (tokens[j].start is None or tokens[j].end is None):
            j += 1
        lo = tokens[i - 1].end if i > 0 else (tokens[i].start if tokens[i].start is not None else start)
        hi = tokens[j].start if j < n else (tokens[j - 1].end if tokens[j - 1].end is not None else end)
        lo, hi = min(lo, hi), max(lo, hi)
        weights = [max(1, len(t.text)) for t in tokens[i:j]]
        total, acc = sum(weights), 0
        for t, w in zip(tokens[i:j], weights):
            t_start = lo + (hi - lo) * acc / total
            acc += w
            t.start = t.start if t.start is not None else t_start
            t.end = t.end if t.end is not None else max(t.start, lo + (hi - lo) * acc / total)
        i = j
    for t in tokens:
        t.end = max(t.end, t.start)


def segment_tokens(seg: Segment) -> list[Token]:
    words = [Token(w.text, w.start, w.end, w.space_before) for w in seg.words if w.text]
    tokens = words if words else _text_tokens(seg.text)
    _fill_times(tokens, seg.start, seg.end)
    return tokens


def add_punctuation(tokens: list[Token], additions: dict[int, str]) -> None:
    """Appends the punctuation in `additions` (core-character count → marks)
    to the token where that count is reached."""
    count = 0
    for t in tokens:
        count += sum(1 for c in t.text if c not in PUNCTUATION)
        if count in additions and t.text[-1:] not in PUNCTUATION:
            t.text += additions.pop(count)


# --- Cues ---------------------------------------------------------------------------------


def _join(tokens: list[Token]) -> tuple[str, set[int]]:
    """The text of a run of tokens and the offsets where a line may break.
    A blank stays only between Latin words; Japanese runs on."""
    text, breaks = "", set()
    wordlike = sum(len(t.text) for t in tokens) > 1.5 * len(tokens)
    for t in tokens:
        if text and t.space_before:
            breaks.add(len(text))
            if text[-1].isascii() and text[-1].isalnum() and t.text[:1].isascii() and t.text[:1].isalnum():
                text += " "
        elif text and wordlike:
            breaks.add(len(text))
        text += t.text
    return text, breaks


def _cut_after(tokens: list[Token], i: int) -> bool:
    """True when a cue may well end after tokens[i]: punctuation or a pause."""
    t = tokens[i]
    if t.text[-1:] in PUNCTUATION:
        return True
    return i + 1 < len(tokens) and (
        tokens[i + 1].space_before or tokens[i + 1].start - t.end >= PAUSE_SECONDS
    )


def _natural_cut(run: list[Token]) -> int:
    """Where to end a cue that must end before run[-1] and has no pause or
    punctuation to end at: the cheapest cut by the line-break rules, the
    latest among equals, keeping a fair part in the cue."""
    best_k, best_cost = len(run) - 1, None
    for k in range(1, len(run)):
        left = _join(run[:k])[0]
        if bc.display_width(left) < MAX_CUE_WIDTH * 0.4:
            continue
        cost = bc.break_cost(left, _join(run[k:])[0])
        if best_cost is None or cost <= best_cost:
            best_k, best_cost = k, cost
    return best_k


def chunk_tokens(tokens: list[Token]) -> list[list[Token]]:
    """Cuts one segment's tokens into cues: always after a sentence end, and
    before a cue would grow past two lines or (with some text in it) past
    MAX_CUE_SECONDS; such a cut goes
    back to the last punctuation or pause when that keeps a fair part."""
    chunks, cur, base = [], [], 0  # base: index in `tokens` of cur[0]
    for i, t in enumerate(tokens):
        if cur:
            width = bc.display_width(_join(cur + [t])[0])
            too_long = t.end - cur[0].start > MAX_CUE_SECONDS and bc.display_width(_join(cur)[0]) >= 6
            if width > MAX_CUE_WIDTH or too_long:
                soft = [k for k in range(len(cur) - 1) if _cut_after(tokens, base + k)]
                if soft and bc.display_width(_join(cur[: soft[-1] + 1])[0]) >= MAX_CUE_WIDTH * 0.4:
                    keep = soft[-1] + 1
                else:
                    keep = _natural_cut(cur + [t])
                chunks.append(cur[:keep])
                cur, base = cur[keep:], base + keep
        cur.append(t)
        if t.text[-1:] in SENTENCE_END and i + 1 < len(tokens):
            chunks.append(cur)
            cur, base = [], i + 1
    if cur:
        chunks.append(cur)
    return chunks


def build_cues(segments: list[Segment], punctuation: dict[int, dict[int, str]] | None = None) -> list[bc.Cue]:
    """All cues of a result, in time order, with readable durations and no
    overlap. `punctuation` maps a segment's index to marks to add."""
    raw = []  # (start_ms, end_ms, text, width)
    for n, seg in enumerate(segments):
        tokens = segment_tokens(seg)
        if punctuation and n in punctuation:
            add_punctuation(tokens, dict(punctuation[n]))
        for chunk in chunk_tokens(tokens):
            text, breaks = _join(chunk)
            if not text.strip():
                continue
            lines = bc.split_lines(text, breaks)
            start = int(round(chunk[0].start * 1000))
            end = int(round(chunk[-1].end * 1000))
            raw.append([start, end, "\n".join(lines), bc.display_width(text)])
    raw.sort(key=lambda c: c[0])
    for prev, cur in zip(raw, raw[1:]):
        if cur[0] < prev[0] + MIN_SHOWN_MS:
            cur[0] = prev[0] + MIN_SHOWN_MS
            cur[1] = max(cur[1], cur[0])
    cues = []
    for k, (start, end, text, width) in enumerate(raw):
        need = min(max(MIN_CUE_SECONDS, width / READ_CHARS_PER_SECOND), MAX_READ_SECONDS)
        # A few words in a long segment (speech, then silence) are not left
        # on screen for the whole segment.
        end = min(max(end, start + int(need * 1000)), start + int(max(need, MAX_CUE_SECONDS) * 1000))
        if k + 1 < len(raw):
            end = min(end, raw[k + 1][0])
        cues.append(bc.Cue(start, end, text))
    return cues


# --- Optional: punctuation from Gemini ----------------------------------------------


def punctuation_after(text: str) -> dict[int, str]:
    """Punctuation of a text keyed by how many other characters precede it."""
    marks, count = {}, 0
    for c in text:
        if c in PUNCTUATION:
            marks[count] = marks.get(count, "") + c
        elif not c.isspace():
            count += 1
    return marks


def _core(text: str) -> str:
    return "".join(c for c in text if c not in PUNCTUATION and not c.isspace())


def punctuation_additions(original: str, punctuated: str) -> dict[int, str] | None:
    """The marks the reply added, or None when it changed anything but
    punctuation (then the segment is left as it was)."""
    if _core(original) != _core(punctuated):
        return None
    old = punctuation_after(original)
    added = {}
    for at, marks in punctuation_after(punctuated).items():
        marks = "".join(c for c in marks if c in ADDABLE)
        if at > 0 and at not in old and marks:
            added[at] = marks[0]
    return added


def request_punctuation(segments: list[Segment], key: str) -> dict[int, dict[int, str]]:
    prompt_head = (
        "次の日本語の字幕（釣り動画の音声認識結果）に句読点（、。？！）を補ってください。\n"
        "句読点以外の文字は一切変えない・足さない・削らないこと。id と time はそのまま。\n"
        '出力は次の形の JSON だけ: {"cues": [{"id": 番号, "time": "元の time", "text": "句読点を補った文"}]}\n'
        "字幕:\n"
    )
    wanted = [(n, s) for n, s in enumerate(segments) if _core(s.text)]
    result = {}
    for first in range(0, len(wanted), PUNCT_REQUEST_SIZE):
        part = wanted[first:first + PUNCT_REQUEST_SIZE]
        batch = [(n + 1, bc.format_timestamp(s.start * 1000), s.text.strip()) for n, s in part]
        items = bc.parse_cue_reply(bc.gemini_generate(prompt_head + bc.cue_payload(batch), key, GEMINI_MODEL))
        by_id = {item.get("id"): item.get("text") for item in items}
        for n, s in part:
            reply = by_id.get(n + 1)
            added = punctuation_additions(s.text, reply) if isinstance(reply, str) else None
            if added:
                result[n] = added
    return result


# --- The step -----------------------------------------------------------------------------


def main(argv: list[str]) -> int:
    bc.use_utf8_console()
    if len(argv) != 2:
        return bc.fail("使い方: python srt_make.py {stem}.json")
    src = argv[1]
    key = bc.resolve_api_key(API_KEY)
    try:
        try:
            with open(src, "rb") as f:
                data = json.loads(f.read().decode("utf-8-sig"))
        except OSError as e:
            raise bc.ChainError(f"認識結果を読めません: {src} ({e.strerror or e})") from None
        except UnicodeDecodeError:
            raise bc.ChainError(f"認識結果が UTF-8 ではありません: {src}") from None
        except json.JSONDecodeError as e:
            raise bc.ChainError(f"認識結果が JSON として読めません（{e.lineno} 行 {e.colno} 列: {e.msg}）") from None
        segments = parse_result(data)
        punctuation = None
        if key is not None and any(_core(s.text) for s in segments):
            try:
                punctuation = request_punctuation(segments, key)
                print(f"句読点を補いました（Gemini）: {len(punctuation)} 区間", flush=True)
            except bc.ChainError as e:
                # Punctuation only helps the cuts; the subtitles are fine without it.
                print(bc.scrub(f"句読点の補完をスキップしました: {e}", key), flush=True)
        cues = build_cues(segments, punctuation)
        dst = bc.sibling_path(src, "_raw.srt")
        bc.write_atomically(dst, bc.format_srt(cues).encode("utf-8"))
    except bc.ChainError as e:
        return bc.fail(str(e), key)
    except OSError as e:
        return bc.fail(f"書き込めません: {e.filename or ''} ({e.strerror or e})", key)
    if cues:
        print(f"字幕 {len(cues)} 件を作成しました: {os.path.basename(dst)}", flush=True)
    else:
        print(f"音声が検出されませんでした: 字幕なしの {os.path.basename(dst)} を出力します", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
