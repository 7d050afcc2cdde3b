"""Shared parts of the Brenvik subtitle scripts: the fishing glossary, SRT
reading and writing, safe file output and the Gemini REST client.

This file must sit in the same folder as srt_make.py, srt_correct.py and
video_render.py. Standard library only (Python 3.10+): the scripts run in the
user's WhisperX environment and must not need another pip install.
"""

from __future__ import annotations

import http.client
import json
import os
import re
import ssl
import sys
import tempfile
import time
import unicodedata
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass

# The words WhisperX is told to expect, exactly as the application passes them
# (85 words; ピクピクトゥィッチ and K-TEN appear twice on purpose). A test
# compares this text with the application's own constant.
HOTWORDS = (
    "シーバス スズキ ランカー フッコ セイゴ 戻りスズキ イナッコ ハク コノシロ カタクチイワシ "
    "エイ ヒラメ マゴチ ウェーディング キャスティング トゥィッチ ピクピクトゥィッチ "
    "ジャーキング リトリーブ ドリフト ランディング フッキング バラす ブレイク ストラクチャー "
    "ヨレ 干潟 河口 湾奥 サーフ 明暗 時合 朝マヅメ 夕マヅメ 満潮 干潮 大潮 中潮 小潮 潮位 "
    "潮目 バチ バチ抜け ベイト ベイトパターン マイクロベイト ミノー バイブレーション "
    "シンキングペンシル ローリングベイト K-TEN Tuned K-TEN ダイワ シマノ BlueBlue COREMAN "
    "ima DUO ZENAQ Jackson Megabass Maria APIA 房総半島 富津岬 富津新港 辰巳運河 西湘 内房 "
    "若洲海浜公園 城ヶ島 洲崎灯台 三戸浜 剣崎 館山湾 お台場 利根川 小貝川 涸沼 涸沼川 "
    "湾奥エリア Brenvik ブレンヴィク ピクピクトゥィッチ"
)


def glossary_terms() -> list[str]:
    """The hotwords once each, in their first order."""
    return list(dict.fromkeys(HOTWORDS.split(" ")))


# ---------------------------------------------------------------------------
# Errors and messages


class ChainError(Exception):
    """A failure that ends the script with a one-line reason."""


class ApiError(ChainError):
    """The service could not be reached or refused the request (after the
    retries that make sense): asking again will not help."""


def fail(message: str, secret: str | None = None) -> int:
    """Prints the reason on standard error (one line, key removed); returns 1."""
    line = " ".join(str(message).split())
    print("エラー: " + scrub(line, secret), file=sys.stderr, flush=True)
    return 1


def scrub(text: str, secret: str | None) -> str:
    """Removes the key (and its URL-quoted form) from a text."""
    if secret:
        for form in {secret, urllib.parse.quote(secret, safe="")}:
            text = text.replace(form, "***")
    return text


def use_utf8_console() -> None:
    """Standard output and error as UTF-8: the application decodes them so,
    whatever the console's code page on Windows."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(encoding="utf-8", errors="replace")
        except (AttributeError, ValueError):
            pass


# ---------------------------------------------------------------------------
# Files

# Subtitle files are written with CRLF: the files are for Windows users, who
# may open them in any editor, and every subtitle reader accepts CRLF.
NEWLINE = "\r\n"


def make_public(path: str) -> None:
    """Gives a file made by mkstemp (owner-only) the permissions a plainly
    created file would have."""
    if os.name != "nt":
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(path, 0o666 & ~mask)


def write_atomically(path: str, data: bytes) -> None:
    """Writes `path` through a temporary file beside it: a reader never sees
    a half-written file, and a failure leaves no file at all."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".brenvik-", suffix=".part")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        make_public(tmp)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def sibling_path(input_path: str, suffix: str) -> str:
    """`{stem}{suffix}` beside `input_path`; the stem is the name without its
    last extension (a leading dot does not start one)."""
    folder, name = os.path.split(input_path)
    stem, _ = os.path.splitext(name)
    return os.path.join(folder, stem + suffix)


# ---------------------------------------------------------------------------
# SRT


@dataclass
class Cue:
    start_ms: int
    end_ms: int
    text: str  # lines joined by "\n"


def format_timestamp(ms: int) -> str:
    ms = max(0, int(round(ms)))
    h, rest = divmod(ms, 3_600_000)
    m, rest = divmod(rest, 60_000)
    s, ms = divmod(rest, 1000)
    return f"{h:02d}:{m:02d}:{s:02d},{ms:03d}"


def format_timing(cue: Cue) -> str:
    return f"{format_timestamp(cue.start_ms)} --> {format_timestamp(cue.end_ms)}"


def format_srt(cues: list[Cue]) -> str:
    """SRT text, cues numbered from 1, CRLF line ends; no cues gives ""."""
    blocks = []
    for i, cue in enumerate(cues, 1):
        lines = [str(i), format_timing(cue)] + cue.text.split("\n")
        blocks.append(NEWLINE.join(lines) + NEWLINE)
    return NEWLINE.join(blocks)


_TIMING = re.compile(
    r"^\s*(\d+):(\d{2}):(\d{2})[,.](\d{3})\s*-->\s*(\d+):(\d{2}):(\d{2})[,.](\d{3})(?:\s.*)?$"
)


def _ms(h: str, m: str, s: str, ms: str) -> int:
    return ((int(h) * 60 + int(m)) * 60 + int(s)) * 1000 + int(ms)


def parse_srt(text: str) -> list[Cue]:
    """Reads SRT text (LF or CRLF, optional BOM). Raises ChainError with the
    line number when a block is not index, timing, text."""
    text = text.lstrip("\ufeff").replace("\r\n", "\n").replace("\r", "\n")
    lines = text.split("\n")
    cues: list[Cue] = []
    i = 0
    while i < len(lines):
        if not lines[i].strip():
            i += 1
            continue
        if not lines[i].strip().isdigit():
            raise ChainError(f"SRT の {i + 1} 行目が字幕番号ではありません: {lines[i].strip()[:40]}")
        if i + 1 >= len(lines) or not (m := _TIMING.match(lines[i + 1])):
            raise ChainError(f"SRT の {i + 2} 行目が時刻の行ではありません")
        start, end = _ms(*m.group(1, 2, 3, 4)), _ms(*m.group(5, 6, 7, 8))
        i += 2
        body = []
        while i < len(lines) and lines[i].strip():
            body.append(lines[i].strip())
            i += 1
        cues.append(Cue(start, end, "\n".join(body)))
    return cues


def read_srt_file(path: str) -> list[Cue]:
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise ChainError(f"字幕ファイルを読めません: {path} ({e.strerror or e})") from None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise ChainError(f"字幕ファイルが UTF-8 ではありません: {path}") from None
    return parse_srt(text)


# ---------------------------------------------------------------------------
# Japanese text helpers

def katakana_to_hiragana(text: str) -> str:
    # ヶ (as in 城ヶ島) is read as a kanji-like mark, not as the kana ケ.
    return "".join(
        chr(ord(c) - 0x60) if "\u30a1" <= c <= "\u30f6" and c != "\u30f6" else c for c in text
    )


def hiragana_to_katakana(text: str) -> str:
    return "".join(chr(ord(c) + 0x60) if "\u3041" <= c <= "\u3096" else c for c in text)


def display_width(text: str) -> float:
    """Width in full-width characters: half-width characters count 1/2."""
    w = 0.0
    for c in text:
        if unicodedata.combining(c) or c in "\u200d\ufe0f":
            continue
        w += 1.0 if unicodedata.east_asian_width(c) in "WFA" or ord(c) > 0xFFFF else 0.5
    return w


# ---------------------------------------------------------------------------
# Gemini

_PLACEHOLDER_KEY = "ここに貼り付ける"


def resolve_api_key(script_value: str) -> str | None:
    """GEMINI_API_KEY when set, else the value pasted into the script; None
    while only the placeholder is there."""
    for value in (os.environ.get("GEMINI_API_KEY", ""), script_value or ""):
        value = value.strip()
        if value and value != _PLACEHOLDER_KEY:
            return value
    return None


DEFAULT_API_BASE = "https://generativelanguage.googleapis.com"
# Tests point the scripts at a local server with this variable.
API_BASE_ENV = "GEMINI_API_BASE"
REQUEST_TIMEOUT_S = 120
# Waits before the 2nd, 3rd and 4th attempt after HTTP 429 or 5xx, a time-out
# or a dropped connection.
RETRY_DELAYS_S = (2.0, 5.0, 15.0)
# The longest wait the service may ask for. A longer one means a quota that
# will not come back within this run (the daily limit): fail at once and say so.
MAX_RETRY_AFTER_S = 60.0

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


class ReplyRefused(ApiError):
    """The service withheld its reply for a reason that the same request
    meets again (a safety or policy judgement; requests go at temperature 0)."""


class ReplyCutShort(ApiError):
    """The reply stopped at the output limit: the same request is cut again,
    a smaller one may fit."""


# Why the service withheld a reply (promptFeedback.blockReason or a
# candidate's finishReason), in the user's words.
_WITHHELD = {
    "SAFETY": "安全フィルターに掛かりました",
    "RECITATION": "既存の文章の引用と判定されました",
    "PROHIBITED_CONTENT": "禁止された内容と判定されました",
    "BLOCKLIST": "禁止語が含まれると判定されました",
    "SPII": "個人情報が含まれると判定されました",
    "LANGUAGE": "対応していない言語と判定されました",
    "IMAGE_SAFETY": "画像の安全フィルターに掛かりました",
    "IMAGE_PROHIBITED_CONTENT": "禁止された画像と判定されました",
    "IMAGE_RECITATION": "既存の画像の引用と判定されました",
}
# Finish reasons that end a reply with its text complete.
_COMPLETE = {"STOP", None}


def api_base() -> str:
    """The API's base address. Only https, or http to this machine: the key
    travels with every request."""
    base = os.environ.get(API_BASE_ENV, "").strip() or DEFAULT_API_BASE
    parts = urllib.parse.urlsplit(base)
    local = parts.hostname in ("127.0.0.1", "localhost", "::1")
    if parts.scheme != "https" and not (parts.scheme == "http" and local):
        raise ApiError(f"{API_BASE_ENV} は https:// のアドレスにしてください")
    return base.rstrip("/")


def _error_body(e: urllib.error.HTTPError) -> dict:
    """The "error" object of a failed request's JSON body ({} when none)."""
    try:
        body = json.loads(e.read().decode("utf-8", "replace"))
    except (ValueError, AttributeError, OSError, http.client.HTTPException):
        return {}
    error = body.get("error") if isinstance(body, dict) else None
    return error if isinstance(error, dict) else {}


def _http_reason(e: urllib.error.HTTPError, error: dict) -> str:
    detail = error.get("message", "") if isinstance(error.get("message"), str) else ""
    return f"HTTP {e.code} {e.reason}" + (f": {detail[:200]}" if detail else "")


_DURATION = re.compile(r"^\s*(\d+(?:\.\d+)?)s\s*$")


def requested_wait(error: dict, retry_after: str | None = None) -> float | None:
    """The wait the service asks for, in seconds: google.rpc.RetryInfo's
    retryDelay in the error body ("38.2s"), else a Retry-After header."""
    details = error.get("details")
    for detail in details if isinstance(details, list) else []:
        if isinstance(detail, dict) and str(detail.get("@type", "")).endswith("google.rpc.RetryInfo"):
            m = _DURATION.match(str(detail.get("retryDelay", "")))
            if m:
                return float(m.group(1))
    try:
        return float(retry_after) if retry_after is not None else None
    except ValueError:
        return None


# A time-out or a connection that broke off is a passing fault, retried like
# 5xx; a refused connection, an unknown host or a certificate error is not.
_DROPPED = (ConnectionResetError, ConnectionAbortedError, BrokenPipeError,
            http.client.IncompleteRead, http.client.BadStatusLine, ssl.SSLEOFError)


def _connection_fault(why) -> tuple[str, bool]:
    """The fault in Japanese, and whether another attempt may succeed."""
    if isinstance(why, TimeoutError):
        return f"{REQUEST_TIMEOUT_S:g} 秒待っても応答がありません", True
    if isinstance(why, _DROPPED):
        return "接続が途中で切れました", True
    return str(why), False


def reply_text(reply: dict) -> str:
    """The text of a generateContent reply, its thought parts left out.
    ReplyRefused or ReplyCutShort when the service withheld or cut the reply,
    ChainError when there is no text to read."""
    if not isinstance(reply, dict):
        raise ChainError("Gemini API の応答を読めません")
    feedback = reply.get("promptFeedback")
    blocked = feedback.get("blockReason") if isinstance(feedback, dict) else None
    if blocked:
        why = _WITHHELD.get(blocked, "理由は示されていません")
        raise ReplyRefused(f"Gemini API が依頼を受け付けませんでした: {why}（blockReason {blocked}）")
    candidates = reply.get("candidates")
    if not isinstance(candidates, list) or not candidates or not isinstance(candidates[0], dict):
        raise ChainError("Gemini API の応答を読めません")
    candidate = candidates[0]
    finish = candidate.get("finishReason")
    if finish == "MAX_TOKENS":
        raise ReplyCutShort("Gemini API の応答が出力の上限で途切れました（finishReason MAX_TOKENS）")
    if finish in _WITHHELD:
        raise ReplyRefused(f"Gemini API が応答を止めました: {_WITHHELD[finish]}（finishReason {finish}）")
    if finish not in _COMPLETE:
        # OTHER and reasons without a stated cause: nothing says the next
        # reply ends the same way, so this counts as a bad reply.
        raise ChainError(f"Gemini API が応答を止めました: 理由は示されていません（finishReason {finish}）")
    content = candidate.get("content")
    parts = content.get("parts") if isinstance(content, dict) else None
    if not isinstance(parts, list):
        raise ChainError("Gemini API の応答を読めません")
    # Thinking models may return their reasoning as parts marked "thought".
    text = "".join(
        p["text"] for p in parts if isinstance(p, dict) and isinstance(p.get("text"), str) and not p.get("thought")
    )
    if not text.strip():
        raise ChainError("Gemini API の応答に本文がありません")
    return text


def gemini_generate(prompt: str, key: str, model: str, sleep=time.sleep, schema: dict | None = CUE_REPLY_SCHEMA) -> str:
    """Sends one prompt and returns the reply's text (see reply_text). The
    key goes in a header, never in the address. HTTP 429 and 5xx, time-outs
    and dropped connections are retried after the delays above, or after the
    wait the service asks for; every other failure raises ChainError with a
    reason free of the key."""
    url = f"{api_base()}/v1beta/models/{urllib.parse.quote(model, safe='')}:generateContent"
    config = {"temperature": 0, "responseMimeType": "application/json"}
    if schema is not None:
        config["responseSchema"] = schema
    body = json.dumps(
        {"contents": [{"role": "user", "parts": [{"text": prompt}]}], "generationConfig": config},
        ensure_ascii=False,
    ).encode("utf-8")
    attempts = len(RETRY_DELAYS_S) + 1
    for attempt in range(attempts):
        last = attempt + 1 == attempts
        request = urllib.request.Request(
            url,
            data=body,
            method="POST",
            headers={"Content-Type": "application/json; charset=utf-8", "x-goog-api-key": key},
        )
        try:
            with urllib.request.urlopen(request, timeout=REQUEST_TIMEOUT_S) as response:
                raw = response.read()
            break
        except urllib.error.HTTPError as e:
            error = _error_body(e)
            reason = scrub(_http_reason(e, error), key)
            if e.code == 429 or 500 <= e.code < 600:
                wait = requested_wait(error, e.headers.get("Retry-After") if e.headers else None)
                if wait is not None and wait > MAX_RETRY_AFTER_S:
                    raise ApiError(f"Gemini API が失敗しました: {reason}（再試行まで {wait:g} 秒待つよう求められました）") from None
                if not last:
                    delay = max(RETRY_DELAYS_S[attempt], wait or 0.0)
                    print(f"Gemini: {reason} — {delay:g} 秒後に再試行します", flush=True)
                    sleep(delay)
                    continue
            raise ApiError(f"Gemini API が失敗しました: {reason}") from None
        except (urllib.error.URLError, OSError, http.client.HTTPException) as e:
            why, passing = _connection_fault(e.reason if isinstance(e, urllib.error.URLError) else e)
            why = scrub(why, key)
            if passing and not last:
                delay = RETRY_DELAYS_S[attempt]
                print(f"Gemini: {why} — {delay:g} 秒後に再試行します", flush=True)
                sleep(delay)
                continue
            raise ApiError(f"Gemini API に接続できません: {why}") from None
    try:
        reply = json.loads(raw.decode("utf-8"))
    except ValueError:
        raise ChainError("Gemini API の応答を読めません") from None
    return reply_text(reply)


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


# ---------------------------------------------------------------------------
# Lines of a cue
#
# Text is cut only between "pieces": runs that must stay on one line. A piece
# is a katakana word, a Latin word or number (with its unit), or a single
# other character, with the characters that may not begin a line glued to
# its end and opening brackets glued to the front of what follows.

LINE_WIDTH = 18  # full-width characters per line
MAX_LINES = 2
SMALL_KANA = set("ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰㇱㇲㇳㇴㇵㇶㇷㇸㇹㇺㇻㇼㇽㇾㇿｧｨｩｪｫｬｭｮｯ")
OPENING_BRACKETS = set("「『（(［[｛{【〔〈《〘〖‘“")
CLOSING_BRACKETS = set("」』）)］]｝}】〕〉》〙〗’”")
SENTENCE_MARKS = set("。！？!?．")
# Characters a Japanese line must not begin with: small kana, the long-vowel
# mark, closing brackets, punctuation and iteration marks.
NO_LINE_START = (
    SMALL_KANA | CLOSING_BRACKETS | SENTENCE_MARKS
    | set("ーｰ〜～、，,.…‥・：:；;々〻ゝゞヽヾ゛゜％%℃")
)
NO_LINE_END = OPENING_BRACKETS
_BREAK_AFTER = SENTENCE_MARKS | CLOSING_BRACKETS | set("、，,…‥")
# Inside a Latin word or number: "K-TEN", "2.5", "1/2", "1,000".
_JOINERS = set("-'.,:/&+_－．，：／")
_KANJI_NUMERALS = set("〇一二三四五六七八九十百千万")
# Units written after a number, which stays on its line with it.
_KANJI_UNITS = set("号本匹尾回時分秒円度人個投日月年枚番目代歳杯割倍")
_KATAKANA_UNITS = ("センチ", "ミリ", "メートル", "キロ", "グラム", "インチ", "フィート", "ポンド", "オンス", "ノット")
_LATIN_UNITS = {"g", "kg", "mg", "cm", "mm", "m", "km", "lb", "lbs", "oz", "ft", "in"}


def char_kind(c: str) -> str:
    """hiragana, katakana, kanji, latin, digit, space or other."""
    if c.isspace():
        return "space"
    if "\u3041" <= c <= "\u309f":
        return "hiragana"
    if "\u30a0" <= c <= "\u30ff" or "\u31f0" <= c <= "\u31ff" or "\uff66" <= c <= "\uff9f":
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


def _glued(text: str, i: int, blank: bool = False) -> bool:
    """True when no line may break between text[i] and the last character
    before it that is not a blank (`blank`: there were blanks between)."""
    j = i - 1
    while j > 0 and text[j].isspace():
        j -= 1
    a, b = text[j], text[i]
    if b in NO_LINE_START or a in NO_LINE_END:
        return True
    ka, kb = char_kind(a), char_kind(b)
    if blank:
        # "14 g": a number keeps its unit even across a blank.
        if ka == "digit" and kb == "latin":
            word = re.match(r"[A-Za-zＡ-Ｚａ-ｚ]+", text[i:])
            return bool(word) and unicodedata.normalize("NFKC", word.group()) in _LATIN_UNITS
        return False
    if ka in ("latin", "digit") and kb in ("latin", "digit", "katakana"):
        return True  # "120SP", "K-TENブルー", "35センチ"
    if kb in ("latin", "digit") and a in _JOINERS and i >= 2 and is_alnum(text[i - 2]):
        return True
    if b in _JOINERS and ka in ("latin", "digit") and i + 1 < len(text) and is_alnum(text[i + 1]):
        return True
    if ka == "katakana" and kb == "katakana":
        return True
    if ka == "digit" or a in _KANJI_NUMERALS:
        if b in _KANJI_NUMERALS and a in _KANJI_NUMERALS:
            return True
        if b in _KANJI_UNITS:
            return True
        if a in _KANJI_NUMERALS and text.startswith(_KATAKANA_UNITS, i):
            return True
    return False


def break_spans(text: str) -> list[tuple[int, int]]:
    """The pieces of `text` as (begin, end) offsets, in order; blanks fall
    between pieces and belong to none."""
    spans: list[list[int]] = []
    blank = False
    for i, c in enumerate(text):
        if c.isspace():
            blank = True
            continue
        if spans and _glued(text, i, blank):
            spans[-1][1] = i + 1
        else:
            spans.append([i, i + 1])
        blank = False
    return [(a, b) for a, b in spans]


def _tail_kind(piece: str) -> str:
    """The kind of a piece's end, looking past marks that only follow a
    character ("いやー" ends in hiragana)."""
    for c in reversed(piece):
        if c not in SMALL_KANA and c not in "ーｰ":
            return char_kind(c)
    return char_kind(piece[-1:] or " ")


# Within running kana the word ends are unknown; these say where a phrase
# plausibly ends (a particle, a conjunction, a polite ending, a drawn-out
# filler "いやー") and what continues the word before it (an inflection, an
# auxiliary, a sentence-final "ね").
_PHRASE_ENDINGS = ("けど", "から", "たら", "ので", "のに", "ても", "でも", "ます", "です", "した", "ね", "よ")
# (で, に, と and も begin too many words to count: "でかい", "とても".)
_PARTICLE_KANA = set("てがはーｰ")
_CONTINUATIONS = ("ま", "です", "でし", "ない", "た", "だ", "て", "す", "ん", "ら", "り", "る", "れ", "ろ",
                  "よう", "そう", "ね", "よ", "じゃ", "ちゃ", "ば", "べ")


def piece_break_cost(left: str, right: str, blank: bool = False) -> int:
    """How bad a line break between two pieces is: 0 after punctuation, at a
    blank or before an opening bracket; 1 at a blank between Latin words or
    numbers, and where a phrase ends (after a particle: kana followed by a
    kanji, katakana or Latin word, or after "を"); 2 after a conjunction or
    polite ending within kana, or between words of different script; 3
    after another particle within kana; 5 elsewhere within kana or kanji;
    6 before a particle or an inflection (a word or a closing bracket
    followed by kana) or after a small "っ". Above GOOD_BREAK, no line is
    broken there."""
    a, b = left[-1:], right[:1]
    if not a or not b:
        return 100
    if blank and is_alnum(a) and is_alnum(b):
        return 1  # a name runs on over its blanks: "Realis Jerkbait 120SP"
    if a in CLOSING_BRACKETS and char_kind(b) == "hiragana":
        return 6  # 「ピクピクトゥィッチ」|で
    if a in _BREAK_AFTER or blank or b in OPENING_BRACKETS:
        return 0
    if a in "っッ":
        return 6  # "止まっ|ちゃって": inside an inflection
    ka, kb = _tail_kind(left), char_kind(b)
    if ka == "hiragana":
        if kb != "hiragana":
            # "お|台場", "ご|飯": a prefix, not a particle
            return 5 if a in "おご" and kb == "kanji" and (len(left) < 2 or char_kind(left[-2]) != "hiragana") else 1
        if a == "を":
            return 1
        if right.startswith(_CONTINUATIONS):
            return 5
        if left.endswith(_PHRASE_ENDINGS):
            return 2
        return 3 if a in _PARTICLE_KANA else 5
    if kb == "hiragana":
        return 6
    if ka == kb == "kanji":
        return 5
    return 2


def break_cost(left: str, right: str) -> int:
    """How bad a cut between `left` and `right` is: the cost of
    piece_break_cost, 10 inside a katakana or Latin word or a number with its
    unit, 100 against the line-start and line-end rules."""
    a, b = left[-1:], right[:1]
    if not a or not b:
        return 100
    if b in NO_LINE_START or a in NO_LINE_END:
        return 100
    text = left + right
    if _glued(text, len(left)):
        return 10
    return piece_break_cost(left, right)


# A line break costing more than this is not made: the cue is cut instead.
GOOD_BREAK = 4


def best_split(text: str) -> tuple[int, float, list[str]] | None:
    """The best break of a text into two lines of at most LINE_WIDTH, between
    pieces: (break cost, width difference of the lines, lines), or None when
    no break gives two such lines."""
    spans = break_spans(text)
    best = None
    for k in range(1, len(spans)):
        left, right = text[: spans[k - 1][1]].strip(), text[spans[k][0]:].strip()
        wl, wr = display_width(left), display_width(right)
        if wl > LINE_WIDTH or wr > LINE_WIDTH:
            continue
        blank = spans[k][0] > spans[k - 1][1]
        cost = piece_break_cost(left, right, blank)
        score = cost + abs(wl - wr) * 0.25
        if best is None or score < best[0]:
            best = (score, cost, abs(wl - wr), [left, right])
    return None if best is None else best[1:]


def split_lines(text: str, breaks: set[int] | None = None) -> list[str]:
    """Cuts one cue's text into at most two lines of LINE_WIDTH, between
    pieces, where the break is cheapest and the lines are most even. Text
    too long for two lines is cut where it overflows least. `breaks` (offsets
    of known word ends) is accepted for older callers and needs no use: the
    pieces already know the words."""
    text = text.strip()
    if display_width(text) <= LINE_WIDTH or len(text) < 2:
        return [text]
    found = best_split(text)
    if found is not None:
        return found[2]
    total = display_width(text)
    best = None
    for i in range(1, len(text)):
        left, right = text[:i].rstrip(), text[i:].lstrip()
        if not left or not right:
            continue
        wl, wr = display_width(left), display_width(right)
        over = max(0.0, wl - LINE_WIDTH) + max(0.0, wr - LINE_WIDTH)
        score = (over, break_cost(text[:i], text[i:]) + abs(wl - total / 2) * 0.5)
        if best is None or score < best[0]:
            best = (score, left, right)
    return [best[1], best[2]] if best else [text]
