"""A stand-in for the Gemini REST API on 127.0.0.1, for the tool chain's tests.

Each request gets the next scripted answer; when none is left, the default
answer: the cues of the prompt, returned with `replacements` applied to their
text, or for a punctuation request with a "。" at the end of each text.

Run as a program (the end-to-end test does), it prints its port on one line
and serves until standard input closes or --lifetime seconds have passed.
"""

from __future__ import annotations

import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MARKER = "字幕:\n"


def prompt_cues(prompt: str) -> list[dict]:
    return json.loads(prompt[prompt.index(MARKER) + len(MARKER):])


def envelope(text: str) -> dict:
    return {"candidates": [{"content": {"role": "model", "parts": [{"text": text}]}}]}


def cues_reply(cues: list[dict]) -> dict:
    return envelope(json.dumps({"cues": cues}, ensure_ascii=False))


class FakeGemini:
    def __init__(self, replacements: dict[str, str] | None = None, max_requests: int = 200):
        self.replacements = dict(replacements or {})
        self.script: list = []  # (status, dict body) or a function(prompt) -> (status, body)
        self.requests: list[dict] = []  # path, headers (names in lower case), prompt
        self.max_requests = max_requests
        self._lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = json.loads(self.rfile.read(length).decode("utf-8"))
                prompt = body["contents"][0]["parts"][0]["text"]
                status, reply = fake._answer(self.path, {k.lower(): v for k, v in self.headers.items()}, prompt)
                data = json.dumps(reply, ensure_ascii=False).encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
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

    def _answer(self, path, headers, prompt):
        with self._lock:
            self.requests.append({"path": path, "headers": headers, "prompt": prompt})
            if len(self.requests) > self.max_requests:
                return 500, {"error": {"message": "too many requests in one test"}}
            step = self.script.pop(0) if self.script else self.default_answer
        return step(prompt) if callable(step) else step

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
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
        threading.Thread(target=lambda: (sys.stdin.read(), closed.set()), daemon=True).start()
        closed.wait(args.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
