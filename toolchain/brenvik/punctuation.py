"""Step 2's optional help from Gemini: punctuation (、。？！) added to the
segments that lack it, which gives better cuts. A reply that changes
anything but punctuation is not used for that segment; every segment goes
in one request when it fits (cue_exchange)."""

from __future__ import annotations

from .cue_exchange import CUE_REPLY_SCHEMA, cue_payload, even_batches, in_halves, parse_cue_reply, request_timeout
from .gemini import Client
from .srt import format_timestamp
from .text import PUNCTUATION
from .whisperx import Segment

# Marks a reply may add.
ADDABLE = set("、。！？")

def punctuation_after(text: str) -> dict[int, str]:
    """Punctuation of a text keyed by how many other characters precede it."""
    marks: dict[int, str] = {}
    count = 0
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


def needs_punctuation(segments: list[Segment]) -> bool:
    """Whether any segment has words that punctuation could help."""
    return any(_core(s.text) for s in segments)


def request_punctuation(segments: list[Segment], client: Client) -> dict[int, dict[int, str]]:
    """The marks to add, by segment index (see build_cues), for the segments
    whose reply changed nothing but punctuation."""
    prompt_head = (
        "次の日本語の字幕（釣り動画の音声認識結果）に句読点（、。？！）を補ってください。\n"
        "句読点以外の文字は一切変えない・足さない・削らないこと。id と time はそのまま。\n"
        '出力は次の形の JSON だけ: {"cues": [{"id": 番号, "time": "元の time", "text": "句読点を補った文"}]}\n'
        "字幕:\n"
    )
    wanted = [(n, s) for n, s in enumerate(segments) if _core(s.text)]
    result = {}

    def ask(lo: int, hi: int) -> None:
        part = wanted[lo:hi]
        batch = [(n + 1, format_timestamp(s.start * 1000), s.text.strip()) for n, s in part]
        reply = client.generate(prompt_head + cue_payload(batch), CUE_REPLY_SCHEMA, request_timeout(len(batch)))
        by_id = {item.get("id"): item.get("text") for item in parse_cue_reply(reply)}
        for n, s in part:
            text = by_id.get(n + 1)
            added = punctuation_additions(s.text, text) if isinstance(text, str) else None
            if added:
                result[n] = added

    in_halves(even_batches(len(wanted)), ask, "区間")
    return result
