"""srt_correct.py against a fake Gemini service, and its offline glossary pass."""

import re
import time

import pytest

import brenvik_common as bc
import srt_correct
from conftest import ROOT, run_script
from fake_gemini import cues_reply, prompt_cues

KEY = "fake-test-key_0123456789-secret"

RAW = (
    "1\r\n00:00:01,000 --> 00:00:03,000\r\n今日はしーばすを\r\n狙います\r\n\r\n"
    "2\r\n00:00:03,000 --> 00:00:05,500\r\nでゅおのミノーで\r\n\r\n"
    "3\r\n00:00:06,000 --> 00:00:08,000\r\nひらめも釣れた🎣\r\n"
)


@pytest.fixture
def raw_srt(tmp_path):
    path = tmp_path / "day 1_raw.srt"
    path.write_bytes(RAW.encode("utf-8"))
    return path


def corrected(path):
    return path.with_name(path.name.replace("_raw.srt", "_raw_corrected.srt"))


def with_key(gemini):
    return {"GEMINI_API_KEY": KEY, "GEMINI_API_BASE": gemini.base}


def replace_in(cues, a, b):
    return [{**c, "text": c["text"].replace(a, b)} for c in cues]


def good(prompt):
    return 200, cues_reply(replace_in(prompt_cues(prompt), "でゅお", "DUO"))


def missing_cue(prompt):
    return 200, cues_reply(prompt_cues(prompt)[:-1])


def test_good_reply_is_written_with_timing_kept(raw_srt, gemini):
    gemini.script.append(good)
    r = run_script("srt_correct.py", raw_srt, env=with_key(gemini))
    assert r.returncode == 0, r.stderr
    out = bc.read_srt_file(str(corrected(raw_srt)))
    assert [c.text for c in out] == ["今日はしーばすを\n狙います", "DUOのミノーで", "ひらめも釣れた🎣"]
    assert [(c.start_ms, c.end_ms) for c in out] == [(1000, 3000), (3000, 5500), (6000, 8000)]
    assert corrected(raw_srt).read_bytes().count(b"\r\n") == RAW.count("\r\n")
    request = gemini.requests[0]
    assert request["path"] == f"/v1beta/models/{srt_correct.GEMINI_MODEL}:generateContent"
    assert request["headers"]["x-goog-api-key"] == KEY
    assert "シーバス" in request["prompt"] and "ピクピクトゥィッチ" in request["prompt"]
    assert "1 件を修正" in r.stdout


@pytest.mark.parametrize(
    "script, returncode, requests, message",
    [
        ([missing_cue, good], 0, 2, "再試行します"),
        ([missing_cue, missing_cue], 1, 2, "字幕の数が違います"),
        ([(200, {"candidates": []}), (200, {"nothing": 1})], 1, 2, "応答を読めません"),
        ([(429, {"error": {"message": f"quota of key {KEY} used up"}}), good], 0, 2, "HTTP 429"),
        ([(503, {})] * 3 + [good], 0, 4, "HTTP 503"),
        ([(500, {"error": {"message": "internal"}})] * 10, 1, 4, "HTTP 500"),
        ([(404, {"error": {"message": "model not found"}})] * 2, 1, 1, "HTTP 404"),
        ([(400, {"error": {"message": f"API key not valid: {KEY}"}})], 1, 1, "HTTP 400"),
    ],
    ids=["missing cue then good", "two bad replies", "unreadable replies", "429 then good",
         "503 three times then good", "500 every time", "404 no retry", "400 echoing the key"],
)
def test_replies_and_retries(raw_srt, gemini, monkeypatch, capsys, script, returncode, requests, message):
    gemini.script.extend(script)
    monkeypatch.setattr(bc, "RETRY_DELAYS_S", (0.01, 0.02, 0.03))
    monkeypatch.setenv("GEMINI_API_KEY", KEY)
    monkeypatch.setenv("GEMINI_API_BASE", gemini.base)
    started = time.monotonic()
    assert srt_correct.main(["srt_correct.py", str(raw_srt)]) == returncode
    assert time.monotonic() - started < 10
    out, err = capsys.readouterr()
    assert len(gemini.requests) == requests
    assert message in out + err
    assert KEY not in out + err
    if returncode:
        assert len(err.strip().splitlines()) == 1 and err.startswith("エラー: ")
        assert sorted(p.name for p in raw_srt.parent.iterdir()) == [raw_srt.name]
    else:
        assert corrected(raw_srt).exists()


def test_key_is_never_shown_whatever_happens(raw_srt, gemini):
    """Through the real command line: a key the service echoes, an address
    that refuses, a remote address without https."""
    gemini.script.append((403, {"error": {"message": f"key {KEY} was revoked, see ?key={KEY}"}}))
    runs = [
        run_script("srt_correct.py", raw_srt, env=with_key(gemini)),
        run_script("srt_correct.py", raw_srt, env={"GEMINI_API_KEY": KEY, "GEMINI_API_BASE": "http://127.0.0.1:1"}),
        run_script("srt_correct.py", raw_srt, env={"GEMINI_API_KEY": KEY, "GEMINI_API_BASE": "http://example.com"}),
    ]
    for r in runs:
        assert r.returncode == 1
        assert KEY not in r.stdout + r.stderr
        assert len(r.stderr.strip().splitlines()) == 1
    assert "https" in runs[2].stderr
    assert all(KEY not in q["path"] for q in gemini.requests)
    assert not corrected(raw_srt).exists()


def test_long_files_go_in_batches(tmp_path, gemini, monkeypatch, capsys):
    cues = [bc.Cue(i * 1000, i * 1000 + 900, f"字幕{i}でゅお") for i in range(85)]
    src = tmp_path / "long_raw.srt"
    src.write_text(bc.format_srt(cues), "utf-8")
    monkeypatch.setenv("GEMINI_API_KEY", KEY)
    monkeypatch.setenv("GEMINI_API_BASE", gemini.base)
    gemini.script.extend([good, missing_cue, good, good])
    assert srt_correct.main(["srt_correct.py", str(src)]) == 0
    sizes = [len(prompt_cues(q["prompt"])) for q in gemini.requests]
    assert sizes == [40, 40, 40, 5]
    assert [c["id"] for c in prompt_cues(gemini.requests[3]["prompt"])] == list(range(81, 86))
    out = bc.read_srt_file(str(tmp_path / "long_raw_corrected.srt"))
    assert [c.text for c in out] == [f"字幕{i}DUO" for i in range(85)]
    assert [(c.start_ms, c.end_ms) for c in out] == [(c.start_ms, c.end_ms) for c in cues]


BATCH = [(1, "00:00:01,000 --> 00:00:02,000", "しーばすが釣れた"), (2, "00:00:02,000 --> 00:00:03,000", "よし")]


@pytest.mark.parametrize(
    "items, fault",
    [
        ([{"id": 1, "text": "シーバスが釣れた"}], "字幕の数"),
        ([{"id": 1, "text": "シーバスが釣れた"}, {"id": 1, "text": "よし"}], "番号"),
        ([{"id": 2, "text": "よし"}, {"id": 1, "text": "シーバスが釣れた"}], "番号"),
        ([{"id": 1, "time": "00:00:01,500 --> 00:00:02,000", "text": "シーバスが釣れた"}, {"id": 2, "text": "よし"}], "時刻"),
        ([{"id": 1, "text": "シーバスが釣れた"}, {"id": 2, "text": " \u3000"}], "空"),
        ([{"id": 1, "text": "シーバスが釣れた"}, {"id": 2}], "空"),
        ([{"id": 1, "text": "今日はとても良い天気で最高の一日"}, {"id": 2, "text": "よし"}], "大きすぎ"),
    ],
)
def test_bad_replies_are_caught(items, fault):
    with pytest.raises(bc.ChainError, match=fault):
        srt_correct.check_reply(BATCH, items)


def test_good_reply_passes_the_check():
    items = [{"id": 1, "time": BATCH[0][1], "text": "シーバスが釣れた！"}, {"id": 2, "text": "よし"}]
    assert srt_correct.check_reply(BATCH, items) == ["シーバスが釣れた！", "よし"]


@pytest.mark.parametrize("reply", ["not json", '{"cues": 3}', "[1, 2]", '"text"'])
def test_replies_that_are_not_cue_lists(reply):
    with pytest.raises(bc.ChainError):
        bc.parse_cue_reply(reply)


@pytest.mark.parametrize(
    "before, after, ok",
    [
        ("しーばすが釣れた", "シーバスが釣れた", True),  # kana form is no change at all
        ("ひがたで", "干潟で", True),  # a term fixed in a short cue
        ("今日はしーばすを狙います", "今日はシーバスを狙います。", True),
        ("よし", "今日はとても良い天気です", False),
        ("ランカーが釣れました", "まったく別の文章になってる", False),
    ],
)
def test_change_is_reasonable(before, after, ok):
    assert srt_correct.change_is_reasonable(before, after) is ok


# --- Without a key ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, fixed",
    [
        ("しーばすが釣れた", "シーバスが釣れた"),
        ("ｼｰﾊﾞｽとﾋﾗﾒ", "シーバスとヒラメ"),
        ("ＤＵＯのＫ－ＴＥＮ", "DUOのK-TEN"),
        ("ぴくぴくとぅぃっちで", "ピクピクトゥィッチで"),  # the longer term wins over トゥィッチ
        ("ひらめが来た", "ヒラメが来た"),
        ("ひらめきがあった", "ひらめきがあった"),  # inside a longer word: not the fish
        ("はくさいとえいが", "はくさいとえいが"),  # two-kana forms are everyday words
        ("シーバス ＢｌｕｅＢｌｕｅ", "シーバス BlueBlue"),
        ("城ヶ島と富津岬", "城ヶ島と富津岬"),
    ],
)
def test_glossary_fix(text, fixed):
    assert srt_correct.glossary_fix(text)[0] == fixed


def test_without_key_only_the_glossary_pass_runs(raw_srt, gemini):
    r = run_script("srt_correct.py", raw_srt, env={"GEMINI_API_BASE": gemini.base})
    assert r.returncode == 0, r.stderr
    assert gemini.requests == []
    assert "字幕 1: しーばす → シーバス" in r.stdout
    assert "字幕 3: ひらめ → ヒラメ" in r.stdout
    assert r.stdout.strip().splitlines()[-2].startswith("AI校正はスキップしました: APIキーが設定されていません")
    out = bc.read_srt_file(str(corrected(raw_srt)))
    assert [c.text for c in out] == ["今日はシーバスを\n狙います", "でゅおのミノーで", "ヒラメも釣れた🎣"]


def test_empty_and_broken_input(tmp_path, gemini):
    empty = tmp_path / "quiet_raw.srt"
    empty.write_bytes(b"")
    r = run_script("srt_correct.py", empty, env=with_key(gemini))
    assert r.returncode == 0 and gemini.requests == []
    assert (tmp_path / "quiet_raw_corrected.srt").read_bytes() == b""

    broken = tmp_path / "broken_raw.srt"
    broken.write_text("1\nnot a time\ntext\n", "utf-8")
    r = run_script("srt_correct.py", broken)
    assert r.returncode == 1 and "2 行目" in r.stderr
    assert not (tmp_path / "broken_raw_corrected.srt").exists()
    r = run_script("srt_correct.py", tmp_path / "missing_raw.srt")
    assert r.returncode == 1 and len(r.stderr.strip().splitlines()) == 1


@pytest.mark.parametrize(
    "env, in_script, expected",
    [
        (None, "ここに貼り付ける", None),
        (None, "  ", None),
        (None, "pasted-key", "pasted-key"),
        ("env-key", "pasted-key", "env-key"),
        ("env-key", "ここに貼り付ける", "env-key"),
        ("", "pasted-key", "pasted-key"),
    ],
)
def test_key_source(monkeypatch, env, in_script, expected):
    if env is not None:
        monkeypatch.setenv("GEMINI_API_KEY", env)
    assert bc.resolve_api_key(in_script) == expected


def test_key_line_and_glossary_match_the_application():
    for script in ("srt_make.py", "srt_correct.py"):
        text = (ROOT / "toolchain" / script).read_text("utf-8")
        assert re.search(r'^API_KEY = "ここに貼り付ける"$', text, re.M), script
    source = (ROOT / "src" / "pipeline" / "pipeline.cpp").read_text("utf-8")
    header = (ROOT / "src" / "pipeline" / "pipeline.h").read_text("utf-8")
    for text in (source, header):
        m = re.search(r"WHISPERX_HOTWORDS\s*=\s*((?:\s*u\"[^\"]*\")+)\s*;", text)
        if m:
            break
    assert m, "WHISPERX_HOTWORDS not found in src/pipeline"
    cpp = "".join(re.findall(r'u"([^"]*)"', m.group(1)))
    assert cpp == bc.HOTWORDS
    assert len(bc.HOTWORDS.split(" ")) == 85
