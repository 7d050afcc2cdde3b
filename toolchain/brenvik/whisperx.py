"""Step 2's input: the result WhisperX writes ({stem}.json), read and
checked. Its segments carry the text; for Japanese its words are single
characters stripped of blanks, with times that may be missing or NaN."""

from __future__ import annotations

import json
import math
from dataclasses import dataclass

from .step import ChainError


@dataclass
class Segment:
    start: float
    end: float
    text: str
    words: list  # of Token, empty when the result has no word times


@dataclass
class Token:
    """A WhisperX word: for Japanese one character, without blanks."""
    text: str
    start: float | None
    end: float | None


def _number(value, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ChainError(f"{what} が数値ではありません")
    return float(value)


def _word_time(word: dict, field: str, what: str) -> float | None:
    """A word's time, or None when it has none: WhisperX leaves digits and
    Latin letters untimed, and may write NaN (or null) for them."""
    value = word.get(field)
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return None
    return _number(value, what)


def parse_result(data) -> list[Segment]:
    """The segments of a WhisperX result, checked. Raises ChainError naming
    the first missing or wrong field."""
    if not isinstance(data, dict) or not isinstance(data.get("segments"), list):
        raise ChainError("WhisperX の結果に segments の一覧がありません")
    out = []
    for n, seg in enumerate(data["segments"], 1):
        where = f"segments[{n - 1}]"
        if not isinstance(seg, dict):
            raise ChainError(f"{where} がオブジェクトではありません")
        for field in ("start", "end", "text"):
            if field not in seg:
                raise ChainError(f"{where} に {field} がありません")
        start, end = _number(seg["start"], f"{where}.start"), _number(seg["end"], f"{where}.end")
        if not isinstance(seg["text"], str):
            raise ChainError(f"{where}.text が文字列ではありません")
        if end < start:
            raise ChainError(f"{where} の end が start より前です")
        words = []
        raw_words = seg.get("words") or []
        if not isinstance(raw_words, list):
            raise ChainError(f"{where}.words が一覧ではありません")
        for k, w in enumerate(raw_words):
            if not isinstance(w, dict) or not isinstance(w.get("word"), str):
                raise ChainError(f"{where}.words[{k}] に word がありません")
            ws = _word_time(w, "start", f"{where}.words[{k}].start")
            we = _word_time(w, "end", f"{where}.words[{k}].end")
            words.append(Token(w["word"].strip(), ws, we))
        out.append(Segment(start, end, seg["text"], words))
    return out


def read_result(path: str) -> list[Segment]:
    """The checked segments of a WhisperX result file (UTF-8, BOM or not)."""
    try:
        with open(path, "rb") as f:
            data = json.loads(f.read().decode("utf-8-sig"))
    except OSError as e:
        raise ChainError(f"認識結果を読めません: {path} ({e.strerror or e})") from None
    except UnicodeDecodeError:
        raise ChainError(f"認識結果が UTF-8 ではありません: {path}") from None
    except json.JSONDecodeError as e:
        raise ChainError(f"認識結果が JSON として読めません（{e.lineno} 行 {e.colno} 列: {e.msg}）") from None
    return parse_result(data)
