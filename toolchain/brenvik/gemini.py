"""The Gemini REST client: which model answers (one constant, or the
environment's GEMINI_MODEL), which key is sent (GEMINI_API_KEY, or the one
pasted into a script), one generateContent request with the retries that
make sense, and what the service's answers mean in the user's words: a
reply withheld or cut short, the free tier's daily limit, a key refused, a
model that is no longer served (then its family's -latest alias, once).

The client knows nothing of subtitles: it takes a prompt and a response
schema and gives back the reply's text. Requests carry no sampling
parameters (current models ignore temperature or loop below 1.0) and no
thinking setting (some refuse "minimal"): each model's defaults hold.
"""

from __future__ import annotations

import http.client
import json
import os
import re
import ssl
import time
import urllib.error
import urllib.parse
import urllib.request
from datetime import date, datetime, timedelta, timezone

from .step import ChainError, scrub

# The model both scripts ask. A current GA model that fits the free tier's
# daily requests; GEMINI_MODEL in the environment chooses another.
DEFAULT_MODEL = "gemini-3.5-flash-lite"
MODEL_ENV = "GEMINI_MODEL"
KEY_ENV = "GEMINI_API_KEY"
_PLACEHOLDER_KEY = "ここに貼り付ける"

DEFAULT_API_BASE = "https://generativelanguage.googleapis.com"
# Tests point the scripts at a local server with this variable.
API_BASE_ENV = "GEMINI_API_BASE"
# How long one request may take when the caller says nothing (seconds).
DEFAULT_TIMEOUT_S = 120.0
# Waits before the 2nd, 3rd and 4th attempt after HTTP 429 or 5xx, a time-out
# or a dropped connection.
RETRY_DELAYS_S = (2.0, 5.0, 15.0)
# The longest wait the service may ask for. A longer one means a quota that
# will not come back within this run: fail at once and say so.
MAX_RETRY_AFTER_S = 60.0

# A retired model's family goes on with the alias that follows the family's
# newest model; the longer name first, since "flash-lite" contains "flash".
LATEST_ALIASES = (
    ("flash-lite", "gemini-flash-lite-latest"),
    ("flash", "gemini-flash-latest"),
    ("pro", "gemini-pro-latest"),
)


def model_name() -> str:
    """The environment's GEMINI_MODEL when set and not empty, else DEFAULT_MODEL."""
    return os.environ.get(MODEL_ENV, "").strip() or DEFAULT_MODEL


def resolve_api_key(script_value: str) -> str | None:
    """GEMINI_API_KEY when set, else the value pasted into the script; None
    while only the placeholder is there."""
    for value in (os.environ.get(KEY_ENV, ""), script_value or ""):
        value = value.strip()
        if value and value != _PLACEHOLDER_KEY:
            return value
    return None


def key_place() -> str:
    """Where the key in use was set: the environment wins over the scripts."""
    if os.environ.get(KEY_ENV, "").strip():
        return f"環境変数 {KEY_ENV}"
    return 'srt_correct.py と srt_make.py の API_KEY = "…" の行'


def latest_alias(model: str) -> str | None:
    """The -latest alias of the model's family, or None for another family."""
    name = model.lower().removeprefix("models/")
    for family, alias in LATEST_ALIASES:
        if family in name:
            return alias
    return None


# ---------------------------------------------------------------------------
# Errors


class ApiError(ChainError):
    """The service could not be reached or refused the request (after the
    retries that make sense): asking again will not help."""


class ReplyRefused(ApiError):
    """The service withheld its reply for what the request says (a safety or
    policy judgement): the same request meets the same judgement."""


class ReplyCutShort(ApiError):
    """The reply stopped at the output limit: the same request is cut again,
    a smaller one may fit."""


class DailyLimitReached(ApiError):
    """The project's requests for the day are used up: no request succeeds
    before the quota comes back at midnight Pacific time."""


class KeyRejected(ApiError):
    """The key is not valid, or not allowed to use the API."""


class ModelUnavailable(ApiError):
    """The model is not served (retired, or not a generateContent model)."""

    def __init__(self, model: str, detail: str):
        super().__init__(f"Gemini のモデル {model} は使えません（{detail}）")
        self.model, self.detail = model, detail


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


# ---------------------------------------------------------------------------
# What a failed request's body says


def _error_body(e: urllib.error.HTTPError) -> dict:
    """The "error" object of a failed request's JSON body ({} when none)."""
    try:
        body = json.loads(e.read().decode("utf-8", "replace"))
    except (ValueError, AttributeError, OSError, http.client.HTTPException):
        return {}
    error = body.get("error") if isinstance(body, dict) else None
    return error if isinstance(error, dict) else {}


def _message(error: dict) -> str:
    return error.get("message", "") if isinstance(error.get("message"), str) else ""


def _http_reason(e: urllib.error.HTTPError, error: dict) -> str:
    detail = _message(error)
    return f"HTTP {e.code} {e.reason}" + (f": {detail[:200]}" if detail else "")


def _details(error: dict, kind: str) -> list[dict]:
    """The error's google.rpc details of one kind ("RetryInfo", "ErrorInfo", …)."""
    details = error.get("details")
    return [d for d in details if isinstance(d, dict) and str(d.get("@type", "")).endswith("google.rpc." + kind)] \
        if isinstance(details, list) else []


_DURATION = re.compile(r"^\s*(\d+(?:\.\d+)?)s\s*$")


def requested_wait(error: dict, retry_after: str | None = None) -> float | None:
    """The wait the service asks for, in seconds: google.rpc.RetryInfo's
    retryDelay in the error body ("38.2s"), else a Retry-After header."""
    for detail in _details(error, "RetryInfo"):
        m = _DURATION.match(str(detail.get("retryDelay", "")))
        if m:
            return float(m.group(1))
    try:
        return float(retry_after) if retry_after is not None else None
    except ValueError:
        return None


def daily_quota(error: dict) -> dict | None:
    """The violated per-day quota of a 429 (a google.rpc.QuotaFailure
    violation whose quotaId names a day), or None. Its retryDelay is no
    guide: the daily limit's 429 asks for less than a minute."""
    for detail in _details(error, "QuotaFailure"):
        violations = detail.get("violations")
        for v in violations if isinstance(violations, list) else []:
            if isinstance(v, dict) and "PerDay" in str(v.get("quotaId", "")):
                return v
    return None


def error_reason(error: dict) -> str | None:
    """google.rpc.ErrorInfo's reason ("API_KEY_INVALID", …), or None."""
    for detail in _details(error, "ErrorInfo"):
        if isinstance(detail.get("reason"), str):
            return detail["reason"]
    return None


def _not_served(code: int, error: dict) -> bool:
    """A model the service no longer serves: 404 for the model, or 400
    because it does not serve generateContent."""
    if code == 404:
        return True
    text = _message(error).lower()
    return code == 400 and "generatecontent" in text and ("not supported" in text or "no longer" in text)


# ---------------------------------------------------------------------------
# When the daily quota comes back


def _nth_sunday(year: int, month: int, n: int) -> date:
    first = date(year, month, 1)
    return first + timedelta(days=(6 - first.weekday()) % 7 + 7 * (n - 1))


def _pacific_offset(when: datetime) -> timedelta:
    """UTC offset of US Pacific time at the instant `when` (aware): summer
    time from 02:00 on the second Sunday of March to 02:00 on the first
    Sunday of November. Computed here, since Windows' Python has no time
    zone data of its own."""
    utc = when.astimezone(timezone.utc).replace(tzinfo=None)
    start = datetime.combine(_nth_sunday(utc.year, 3, 2), datetime.min.time()) + timedelta(hours=2 + 8)
    end = datetime.combine(_nth_sunday(utc.year, 11, 1), datetime.min.time()) + timedelta(hours=2 + 7)
    return timedelta(hours=-7 if start <= utc < end else -8)


def daily_reset(now: datetime) -> datetime:
    """The next midnight in US Pacific time after `now` (aware), in UTC:
    when the requests-per-day quotas come back."""
    local = now.astimezone(timezone.utc) + _pacific_offset(now)
    midnight = datetime.combine(local.date() + timedelta(days=1), datetime.min.time())
    # The offset at midnight itself: summer time changes only at 02:00, so
    # midnight has the offset of the day before's evening. 08:00 UTC is
    # midnight in winter time, before the change on either change day.
    offset = _pacific_offset((midnight + timedelta(hours=8)).replace(tzinfo=timezone.utc))
    return (midnight - offset).replace(tzinfo=timezone.utc)


def utc_now() -> datetime:
    return datetime.now(timezone.utc)


JAPAN = timezone(timedelta(hours=9))


def japan_time(when: datetime) -> str:
    t = when.astimezone(JAPAN)
    return f"{t.month}月{t.day}日 {t.hour:02d}:{t.minute:02d}"


# ---------------------------------------------------------------------------
# The reply


def _finish_message(candidate: dict) -> str:
    message = candidate.get("finishMessage")
    return f": {' '.join(message.split())[:200]}" if isinstance(message, str) and message.strip() else ""


def reply_text(reply: dict) -> str:
    """The text of a generateContent reply: its text parts joined, thought
    parts left out (a part's thoughtSignature is no reason to drop it).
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
    said = _finish_message(candidate)
    if finish == "MAX_TOKENS":
        raise ReplyCutShort(f"Gemini API の応答が出力の上限で途切れました（finishReason MAX_TOKENS{said}）")
    if finish in _WITHHELD:
        raise ReplyRefused(f"Gemini API が応答を止めました: {_WITHHELD[finish]}（finishReason {finish}{said}）")
    if finish not in _COMPLETE:
        # OTHER and reasons without a stated cause: nothing says the next
        # reply ends the same way, so this counts as a bad reply.
        raise ChainError(f"Gemini API が応答を止めました: 理由は示されていません（finishReason {finish}{said}）")
    content = candidate.get("content")
    parts = content.get("parts") if isinstance(content, dict) else None
    if not isinstance(parts, list):
        raise ChainError("Gemini API の応答を読めません")
    text = "".join(
        p["text"] for p in parts if isinstance(p, dict) and isinstance(p.get("text"), str) and not p.get("thought")
    )
    if not text.strip():
        raise ChainError("Gemini API の応答に本文がありません")
    return text


# A time-out or a connection that broke off is a passing fault, retried like
# 5xx; a refused connection, an unknown host or a certificate error is not.
_DROPPED = (ConnectionResetError, ConnectionAbortedError, BrokenPipeError,
            http.client.IncompleteRead, http.client.BadStatusLine, ssl.SSLEOFError)


def _connection_fault(why, timeout: float) -> tuple[str, bool]:
    """The fault in Japanese, and whether another attempt may succeed."""
    if isinstance(why, TimeoutError):
        return f"{timeout:g} 秒待っても応答がありません", True
    if isinstance(why, _DROPPED):
        return "接続が途中で切れました", True
    return str(why), False


# ---------------------------------------------------------------------------
# The client


class Client:
    """Requests to one model for one script run. It remembers what the log
    reports at the end: how many requests went out and which model answered
    (the reply's modelVersion, which differs from the model asked when the
    service routes a retired model to another)."""

    def __init__(self, key: str, model: str | None = None, sleep=time.sleep, now=None):
        self.key = key
        self.asked = self.model = model or model_name()
        self.sleep = sleep
        self.now = now or (lambda: utc_now())
        self.requests = 0
        self.answered: list[str] = []

    def generate(self, prompt: str, schema: dict, timeout: float = DEFAULT_TIMEOUT_S) -> str:
        """Sends one prompt that asks for JSON of `schema` and returns the
        reply's text (see reply_text). A model no longer served is replaced
        once, for the rest of the run, by its family's -latest alias."""
        body = json.dumps(
            {"contents": [{"role": "user", "parts": [{"text": prompt}]}],
             "generationConfig": {"responseMimeType": "application/json", "responseSchema": schema}},
            ensure_ascii=False,
        ).encode("utf-8")
        try:
            return self._send(body, timeout)
        except ModelUnavailable as e:
            alias = latest_alias(self.model)
            if alias is None or self.model != self.asked or alias == self.model:
                raise ApiError(f"{e}。環境変数 {MODEL_ENV} か brenvik/gemini.py の DEFAULT_MODEL で"
                               "使えるモデルを指定してください") from None
            print(f"Gemini: モデル {self.model} は使えません（{e.detail}）。同じ系統の {alias} で続けます", flush=True)
            self.model = alias
            return self.generate(prompt, schema, timeout)

    def summary(self, done: str) -> str:
        """The log's line at the end of a step, e.g. "Gemini: gemini-3.5-flash-lite
        で校正しました（依頼 2 回）" for `done` "校正しました"."""
        models = "、".join(self.answered) or self.model
        routed = self.answered and not all(m.startswith(self.asked) for m in self.answered)
        note = f"、指定したモデルは {self.asked}" if routed else ""
        return f"Gemini: {models} で{done}（依頼 {self.requests} 回{note}）"

    def _send(self, body: bytes, timeout: float) -> str:
        """One request with its retries: HTTP 429 and 5xx, time-outs and
        dropped connections are retried after the delays above, or after the
        wait the service asks for; every other failure raises ApiError with
        a reason free of the key. The key goes in a header, never in the
        address."""
        model = self.model
        url = f"{api_base()}/v1beta/models/{urllib.parse.quote(model, safe='')}:generateContent"
        attempts = len(RETRY_DELAYS_S) + 1
        for attempt in range(attempts):
            last = attempt + 1 == attempts
            request = urllib.request.Request(
                url, data=body, method="POST",
                headers={"Content-Type": "application/json; charset=utf-8", "x-goog-api-key": self.key},
            )
            self.requests += 1
            try:
                with urllib.request.urlopen(request, timeout=timeout) as response:
                    raw = response.read()
                break
            except urllib.error.HTTPError as e:
                error = _error_body(e)
                reason = scrub(_http_reason(e, error), self.key)
                delay = self._retry_delay(e, error, reason, model, attempt)
                if delay is None or last:
                    raise self._failure(e.code, error, reason, model) from None
                print(f"Gemini: {reason} — {delay:g} 秒後に再試行します", flush=True)
                self.sleep(delay)
            except (urllib.error.URLError, OSError, http.client.HTTPException) as e:
                why, passing = _connection_fault(e.reason if isinstance(e, urllib.error.URLError) else e, timeout)
                why = scrub(why, self.key)
                if not passing or last:
                    raise ApiError(f"Gemini API に接続できません: {why}") from None
                delay = RETRY_DELAYS_S[attempt]
                print(f"Gemini: {why} — {delay:g} 秒後に再試行します", flush=True)
                self.sleep(delay)
        try:
            reply = json.loads(raw.decode("utf-8"))
        except ValueError:
            raise ChainError("Gemini API の応答を読めません") from None
        version = reply.get("modelVersion") if isinstance(reply, dict) else None
        answered = version.removeprefix("models/") if isinstance(version, str) and version.strip() else model
        if answered not in self.answered:
            self.answered.append(answered)
        return reply_text(reply)

    def _retry_delay(self, e, error: dict, reason: str, model: str, attempt: int) -> float | None:
        """How long to wait before asking again, or None when asking again
        is of no use. The daily limit is final however short its retryDelay."""
        if e.code != 429 and not 500 <= e.code < 600:
            return None
        if e.code == 429 and daily_quota(error) is not None:
            return None
        wait = requested_wait(error, e.headers.get("Retry-After") if e.headers else None)
        if wait is not None and wait > MAX_RETRY_AFTER_S:
            raise ApiError(f"Gemini API が失敗しました: {reason}（再試行まで {wait:g} 秒待つよう求められました）")
        return max(RETRY_DELAYS_S[min(attempt, len(RETRY_DELAYS_S) - 1)], wait or 0.0)

    def _failure(self, code: int, error: dict, reason: str, model: str) -> ApiError:
        """The error a failed request ends with, in the user's words."""
        if code == 429 and (quota := daily_quota(error)) is not None:
            dims = quota.get("quotaDimensions")
            limited = dims.get("model") if isinstance(dims, dict) and isinstance(dims.get("model"), str) else model
            back = japan_time(daily_reset(self.now()))
            return DailyLimitReached(
                f"Gemini の1日の利用上限に達しました（モデル {limited}）。"
                f"上限は太平洋時間の午前0時、日本時間 {back} に戻ります")
        if code == 400 and error_reason(error) == "API_KEY_INVALID":
            return KeyRejected(f"APIキーが無効です（{reason}）。{key_place()} に正しいキーを設定してください")
        if code == 403:
            return KeyRejected(f"APIキーでの利用が許可されていません（{reason}）。"
                               f"キーを確かめ、必要なら作り直して {key_place()} に設定してください")
        if _not_served(code, error):
            return ModelUnavailable(model, reason)
        return ApiError(f"Gemini API が失敗しました: {reason}")
