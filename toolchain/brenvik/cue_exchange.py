"""Cues sent to Gemini and read back, for the correction (srt_correct.py)
and the punctuation (srt_make.py) alike: the cues of a request as JSON
lines of id, time and text, the reply's schema and its reading, and the
batches: few and large, since the free tier counts requests per day, each
halved when its reply stops at the output limit."""

from __future__ import annotations

import json
import math
import re
from typing import Callable

from .gemini import ReplyCutShort
from .step import ChainError

# The most cues (or segments) one request carries. A 10-minute video of
# talk has about 170 cues and 110 segments: each step sends one request.
MAX_CUES_PER_REQUEST = 200
# A request's time-out: a fixed part, and a part for every cue the reply
# has to write out (40 cues: 120 s; 200 cues: 360 s).
BASE_TIMEOUT_S = 60.0
TIMEOUT_PER_CUE_S = 1.5

# The reply of every cue request. With a schema the service answers plain
# JSON (no ``` fence) with integer ids; without one, ids now and then come
# back as strings.
CUE_REPLY_SCHEMA = {
    "type": "OBJECT",
    "properties": {
        "cues": {
            "type": "ARRAY",
            "items": {
                "type": "OBJECT",
                "properties": {
                    "id": {"type": "INTEGER"},
                    "time": {"type": "STRING"},
                    "text": {"type": "STRING"},
                },
                "required": ["id", "time", "text"],
                "propertyOrdering": ["id", "time", "text"],
            },
        }
    },
    "required": ["cues"],
}


class ReplyUnusable(ChainError):
    """A reply that breaks the cue list even when asked for again."""


def request_timeout(cues: int) -> float:
    return BASE_TIMEOUT_S + TIMEOUT_PER_CUE_S * cues


def even_batches(count: int, size: int = MAX_CUES_PER_REQUEST) -> list[tuple[int, int]]:
    """[lo, hi) ranges covering `count` items in as few batches of at most
    `size` as possible, of even length (210 cues: 105 and 105, not 200 and
    10, so that the last batch has context too)."""
    if count <= 0:
        return []
    n = math.ceil(count / size)
    edges = [round(count * k / n) for k in range(n + 1)]
    return list(zip(edges, edges[1:]))


def in_halves(batches: list[tuple[int, int]], ask: Callable[[int, int], None], unit: str,
              split_unusable_above: int | None = None) -> None:
    """Calls ask(lo, hi) for each batch. A reply cut at the output limit
    would be cut again at the same place: its batch is sent again in two
    halves. So is a batch larger than `split_unusable_above` whose reply
    stays unusable (a long list is where a reply loses its count)."""
    pending = list(batches)
    while pending:
        lo, hi = pending.pop(0)
        try:
            ask(lo, hi)
            continue
        except ReplyCutShort as e:
            if hi - lo == 1:
                raise ChainError(f"{e}（{unit} {lo + 1}）") from None
            why = "応答が途中で切れた"
        except ReplyUnusable:
            if split_unusable_above is None or hi - lo <= split_unusable_above:
                raise
            why = "応答が使えなかった"
        mid = (lo + hi) // 2
        print(f"Gemini の{why}ため、{unit} {lo + 1}〜{hi} を 2 回に分けて送り直します", flush=True)
        pending[:0] = [(lo, mid), (mid, hi)]


def cue_payload(texts: list[tuple[int, str, str]]) -> str:
    """The cues of one request as JSON lines of id, time and text."""
    return json.dumps(
        [{"id": i, "time": t, "text": x} for i, t, x in texts], ensure_ascii=False, indent=0
    )


_FENCE = re.compile(r"```[A-Za-z]*[ \t]*\r?\n(.*?)```", re.S)


def parse_cue_reply(reply: str) -> list[dict]:
    """The list of {id, time, text} objects in a reply, bare or in a ```
    fence; ChainError when the reply is not such a list."""
    try:
        data = json.loads(reply)
    except ValueError:
        # Without a schema the model may wrap its JSON in a ```json fence.
        fence = _FENCE.search(reply)
        try:
            data = json.loads(fence.group(1)) if fence else None
        except ValueError:
            data = None
        if data is None:
            raise ChainError("応答が JSON ではありません") from None
    if isinstance(data, dict):
        data = data.get("cues")
    if not isinstance(data, list) or not all(isinstance(d, dict) for d in data):
        raise ChainError("応答が字幕のリストではありません")
    return data
