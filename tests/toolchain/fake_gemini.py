"""A stand-in for the Gemini REST API on 127.0.0.1, for the tool chain's tests.

Each request gets the next scripted answer; when none is left, the default
answer: the cues of the prompt, returned with `replacements` applied to their
text, or for a punctuation request with a "。" at the end of each text.

A scripted answer is one of:
- (status, body): that JSON body with that HTTP status;
- a function of the prompt, of the prompt and the request's JSON body, or
  of those and the request's headers, returning (status, body);
- DROP: the connection is closed without an answer;
- CUT: the headers and half the default answer are sent, then the
  connection is closed;
- HANG: no answer until the test ends (at most `hang_limit` seconds), as a
  service that does not answer in time.

Like the real service, the fake answers on its own, before the script:
- 404 NOT_FOUND "no longer available" for a model in `retired`;
- 400 INVALID_ARGUMENT for a thinking level the model refuses ("minimal"
  on the Flash models other than Flash-Lite);
and it names the model that answered in every reply's modelVersion: the
model asked, or `answering_model` (a retired model routed to another).

The helpers below build the bodies the real service sends: a prompt blocked
for safety, a candidate stopped with a finishReason and its finishMessage,
JSON in a ``` fence, thought parts, text split over parts that carry a
thoughtSignature, ids as strings when no schema asks for integers, HTTP 429
with its wait in a google.rpc.RetryInfo detail and its quota in a
google.rpc.QuotaFailure (per minute, or per day with a wait under a
minute), 400 API_KEY_INVALID, 403 PERMISSION_DENIED, and a model that no
longer serves generateContent.

Run as a program (the end-to-end test does), it prints its port on one line
and serves until standard input closes or --lifetime seconds have passed.
"""

from __future__ import annotations

import argparse
import inspect
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MARKER = "字幕:\n"
DROP, CUT, HANG = "drop", "cut", "hang"

_RATINGS = [
    {"category": c, "probability": "NEGLIGIBLE"}
    for c in ("HARM_CATEGORY_HATE_SPEECH", "HARM_CATEGORY_DANGEROUS_CONTENT",
              "HARM_CATEGORY_HARASSMENT", "HARM_CATEGORY_SEXUALLY_EXPLICIT")
]
_USAGE = {"promptTokenCount": 812, "candidatesTokenCount": 240, "totalTokenCount": 1052}


def prompt_cues(prompt: str) -> list[dict]:
    return json.loads(prompt[prompt.index(MARKER) + len(MARKER):])


# What the service says in finishMessage when it stops a candidate early.
FINISH_MESSAGES = {
    "SAFETY": "The response was blocked because it may contain unsafe content.",
    "OTHER": "Generation stopped for an unspecified reason.",
    "MAX_TOKENS": "The response reached the maximum output token limit.",
}


def envelope(text: str | None = None, finish: str = "STOP", parts: list[dict] | None = None,
             finish_message: str | None = None) -> dict:
    """A generateContent reply with one candidate. A candidate stopped for
    safety carries no content at all."""
    candidate = {"finishReason": finish, "index": 0, "safetyRatings": _RATINGS}
    if finish_message:
        candidate["finishMessage"] = finish_message
    if parts is None and text is not None:
        parts = [{"text": text}]
    if parts is not None:
        candidate["content"] = {"role": "model", "parts": parts}
    return {"candidates": [candidate], "usageMetadata": _USAGE}


def cues_json(cues: list[dict]) -> str:
    return json.dumps({"cues": cues}, ensure_ascii=False)


def cues_reply(cues: list[dict]) -> dict:
    return envelope(cues_json(cues))


def blocked(reason: str) -> tuple[int, dict]:
    """The prompt itself refused: no candidates, promptFeedback.blockReason."""
    return 200, {
        "promptFeedback": {"blockReason": reason, "safetyRatings": _RATINGS},
        "usageMetadata": {"promptTokenCount": 812, "totalTokenCount": 812},
    }


def stopped(reason: str):
    """A candidate ended with `reason` (and finishMessage where the service
    gives one): without content for the safety and policy reasons, with the
    first part of the reply for MAX_TOKENS."""
    message = FINISH_MESSAGES.get(reason)

    def answer(prompt):
        if reason == "MAX_TOKENS":
            text = cues_json(prompt_cues(prompt))
            return 200, envelope(text[: len(text) // 2], finish=reason, finish_message=message)
        return 200, envelope(finish=reason, finish_message=message)
    return answer


def fenced(prompt: str) -> tuple[int, dict]:
    """The cues in a ```json fence, as a model writes them without a schema."""
    return 200, envelope("```json\n" + cues_json(prompt_cues(prompt)) + "\n```\n")


def with_thoughts(prompt: str) -> tuple[int, dict]:
    """A thinking model's reply: a thought part before the answer."""
    parts: list[dict] = [
        {"text": "**字幕を確認** 誤認識を探します。{\"cues\": []}", "thought": True},
        {"text": cues_json(prompt_cues(prompt))},
    ]
    return 200, envelope(parts=parts)


def signed_parts(prompt: str) -> tuple[int, dict]:
    """A current model's reply: a thought part, then the answer's text split
    over three parts, the first and last carrying a thoughtSignature, and an
    empty part holding only a signature."""
    text = cues_json(prompt_cues(prompt))
    a, b = len(text) // 3, 2 * len(text) // 3
    parts: list[dict] = [
        {"text": "**確認** 字幕を読みます。", "thought": True, "thoughtSignature": "c2lnLXRob3VnaHQ="},
        {"text": text[:a], "thoughtSignature": "c2lnLTE="},
        {"text": text[a:b]},
        {"text": text[b:], "thoughtSignature": "c2lnLTI="},
        {"text": "", "thoughtSignature": "c2lnLTM="},
    ]
    return 200, envelope(parts=parts)


def asks_integer_ids(body: dict) -> bool:
    config = body.get("generationConfig", {})
    schema = config.get("responseSchema") or {}
    item = schema.get("properties", {}).get("cues", {}).get("items", {})
    return str(item.get("properties", {}).get("id", {}).get("type", "")).upper() == "INTEGER"


def string_ids_unless_schema(prompt: str, body: dict) -> tuple[int, dict]:
    """Ids as strings ("1"), unless a response schema asks for integers: the
    service keeps to a schema."""
    cues = prompt_cues(prompt)
    if not asks_integer_ids(body):
        cues = [{**c, "id": str(c["id"])} for c in cues]
    return 200, cues_reply(cues)


def _error(code: int, status: str, message: str, details: list | None = None) -> tuple[int, dict]:
    error = {"code": code, "message": message, "status": status}
    if details is not None:
        error["details"] = details
    return code, {"error": error}


def retired(model: str) -> tuple[int, dict]:
    """404 for a model the service no longer offers (to keys new to it)."""
    return _error(404, "NOT_FOUND",
                  f"This model models/{model} is no longer available to new users. Please update your code "
                  "to use a newer model for the latest features and improvements.")


def not_served(model: str) -> tuple[int, dict]:
    """400 for a model that no longer serves generateContent."""
    return _error(400, "INVALID_ARGUMENT",
                  f"models/{model} is not supported for generateContent. Call ListModels to see the list of "
                  "available models and their supported methods.")


def daily_limit(model: str, delay: str = "23s") -> tuple[int, dict]:
    """The free tier's daily limit: 429 whose wait is under a minute, told
    apart only by the per-day quotaId among the violations."""
    dims = {"location": "global", "model": model}
    return _error(429, "RESOURCE_EXHAUSTED",
                  "You exceeded your current quota, please check your plan and billing details.", [
                      {"@type": "type.googleapis.com/google.rpc.QuotaFailure",
                       "violations": [
                           {"quotaMetric": "generativelanguage.googleapis.com/generate_content_free_tier_requests",
                            "quotaId": "GenerateRequestsPerDayPerProjectPerModel-FreeTier",
                            "quotaDimensions": dims, "quotaValue": "500"},
                           {"quotaMetric": "generativelanguage.googleapis.com/generate_content_free_tier_requests",
                            "quotaId": "GenerateRequestsPerMinutePerProjectPerModel-FreeTier",
                            "quotaDimensions": dims, "quotaValue": "15"}]},
                      {"@type": "type.googleapis.com/google.rpc.Help",
                       "links": [{"description": "Learn more about Gemini API quotas",
                                  "url": "https://ai.google.dev/gemini-api/docs/rate-limits"}]},
                      {"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": delay},
                  ])


def key_invalid(prompt: str, body: dict, headers: dict) -> tuple[int, dict]:
    """400 for a key that is not valid; the debug detail quotes the key."""
    message = "API key not valid. Please pass a valid API key."
    return _error(400, "INVALID_ARGUMENT", message, [
        {"@type": "type.googleapis.com/google.rpc.ErrorInfo", "reason": "API_KEY_INVALID", "domain": "googleapis.com",
         "metadata": {"service": "generativelanguage.googleapis.com"}},
        {"@type": "type.googleapis.com/google.rpc.LocalizedMessage", "locale": "en-US", "message": message},
        {"@type": "type.googleapis.com/google.rpc.DebugInfo",
         "detail": f"Invalid API key: {headers.get('x-goog-api-key', '')}"},
    ])


def permission_denied(message: str = "Your API key was reported as leaked. Please use another API key.") \
        -> tuple[int, dict]:
    return _error(403, "PERMISSION_DENIED", message)


def rate_limited(delay: str) -> tuple[int, dict]:
    """HTTP 429 as the service sends it: the wait in the body, no header."""
    return 429, {"error": {
        "code": 429,
        "message": "You exceeded your current quota, please check your plan and billing details.",
        "status": "RESOURCE_EXHAUSTED",
        "details": [
            {"@type": "type.googleapis.com/google.rpc.QuotaFailure",
             "violations": [{"quotaMetric": "generativelanguage.googleapis.com/generate_content_free_tier_requests",
                             "quotaId": "GenerateRequestsPerMinutePerProjectPerModel-FreeTier",
                             "quotaValue": "10"}]},
            {"@type": "type.googleapis.com/google.rpc.Help",
             "links": [{"description": "Learn more about Gemini API quotas",
                        "url": "https://ai.google.dev/gemini-api/docs/rate-limits"}]},
            {"@type": "type.googleapis.com/google.rpc.RetryInfo", "retryDelay": delay},
        ],
    }}


def model_of(path: str) -> str:
    """The model of a request's path, /v1beta/models/{model}:generateContent."""
    name = path.split("/models/", 1)[-1]
    return urllib.parse.unquote(name.split(":", 1)[0])


def refused_config(model: str, body: dict) -> tuple[int, dict] | None:
    """The service's 400 for a thinking level the model does not offer: the
    Flash models from 3.7 on have no "minimal"; the Flash-Lite ones do."""
    level = str(body.get("generationConfig", {}).get("thinkingConfig", {}).get("thinkingLevel", "")).lower()
    if level == "minimal" and "flash" in model and "lite" not in model:
        return _error(400, "INVALID_ARGUMENT", f"Thinking level MINIMAL is not supported for model {model}.")
    return None


class FakeGemini:
    def __init__(self, replacements: dict[str, str] | None = None, max_requests: int = 200,
                 hang_limit: float = 10.0, retired: tuple[str, ...] = (), answering_model: str | None = None):
        self.replacements = dict(replacements or {})
        self.retired = set(retired)
        self.answering_model = answering_model
        self.script: list = []  # answers as listed in the module's text
        self.requests: list[dict] = []  # path, model, headers (names in lower case), prompt, body
        self.max_requests = max_requests
        self.hang_limit = hang_limit
        self.released = threading.Event()
        self._lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length).decode("utf-8"))
                prompt = body["contents"][0]["parts"][0]["text"]
                headers = {k.lower(): v for k, v in self.headers.items()}
                answer = fake._answer(self.path, headers, prompt, body)
                if answer == HANG:
                    fake.released.wait(fake.hang_limit)
                    self.close_connection = True
                    return
                if answer == DROP:
                    self.close_connection = True
                    return
                status, reply = fake.default_answer(prompt) if answer == CUT else answer
                if status == 200 and isinstance(reply, dict) and ("candidates" in reply or "promptFeedback" in reply):
                    reply.setdefault("modelVersion", fake.answering_model or model_of(self.path))
                data = json.dumps(reply, ensure_ascii=False).encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if answer == CUT:
                    self.wfile.write(data[: len(data) // 2])
                    self.wfile.flush()
                    self.close_connection = True
                    return
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)

    def default_answer(self, prompt: str):
        cues = prompt_cues(prompt)
        punctuate = "句読点" in prompt.split(MARKER)[0]
        for cue in cues:
            text = cue["text"]
            if punctuate:
                text = text if text.endswith("。") else text + "。"
            else:
                for a, b in self.replacements.items():
                    text = text.replace(a, b)
            cue["text"] = text
        return 200, cues_reply(cues)

    def _answer(self, path, headers, prompt, body):
        model = model_of(path)
        with self._lock:
            self.requests.append({"path": path, "model": model, "headers": headers, "prompt": prompt, "body": body})
            if len(self.requests) > self.max_requests:
                return 500, {"error": {"message": "too many requests in one test"}}
            if model in self.retired:
                return retired(model)
            refused = refused_config(model, body)
            if refused:
                return refused
            step = self.script.pop(0) if self.script else self.default_answer
        if step in (DROP, CUT, HANG):
            return step
        if callable(step):
            args = (prompt, body, headers)[:len(inspect.signature(step).parameters)]
            return step(*args)
        return step

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--replace", action="append", default=[], help="FROM=TO applied to every cue")
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()
    replacements = dict(r.split("=", 1) for r in args.replace)
    with FakeGemini(replacements) as fake:
        print(fake.port, flush=True)
        closed = threading.Event()

        def close_with_stdin() -> None:
            sys.stdin.read()
            closed.set()

        threading.Thread(target=close_with_stdin, daemon=True).start()
        closed.wait(args.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
