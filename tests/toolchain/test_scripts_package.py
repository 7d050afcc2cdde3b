"""The scripts and their package brenvik/: one version everywhere, and a
scripts folder laid out the old way (no package, an empty or older one)
fails at once with one clear line instead of half-working."""

import re
import shutil
import subprocess
import sys

import pytest

from brenvik import step
from brenvik.step import ChainError
from conftest import ROOT, TOOLCHAIN

ENTRY_SCRIPTS = sorted(p.name for p in TOOLCHAIN.glob("*.py"))
STAMP = re.compile(r'^SCRIPTS_VERSION = "([0-9.]+)"$', re.M)


def project_version() -> str:
    m = re.search(r"project\(\s*BrenvikSubtitleTool\s+VERSION\s+([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    assert m, "project(... VERSION ...) not found in CMakeLists.txt"
    return m.group(1)


def test_every_stamp_is_the_project_version():
    version = project_version()
    init = (TOOLCHAIN / "brenvik" / "__init__.py").read_text("utf-8")
    assert re.findall(r'^__version__ = "([0-9.]+)"$', init, re.M) == [version]
    assert {"srt_make.py", "srt_correct.py", "video_render.py"} <= set(ENTRY_SCRIPTS)
    for name in ENTRY_SCRIPTS:
        assert STAMP.findall((TOOLCHAIN / name).read_text("utf-8")) == [version], name


def test_the_pasted_key_stays_where_users_paste_it():
    for name in ("srt_make.py", "srt_correct.py"):
        text = (TOOLCHAIN / name).read_text("utf-8")
        assert re.findall(r'^API_KEY = "ここに貼り付ける"$', text, re.M) == ['API_KEY = "ここに貼り付ける"'], name


def lay_out(folder, script, package):
    """`script` copied into `folder` with the package as `package` says:
    None (missing), "empty" (a folder without code), or a version."""
    folder.mkdir()
    shutil.copy(TOOLCHAIN / script, folder / script)
    # What the old layout had beside the scripts must not stand in.
    (folder / "brenvik_common.py").write_text("raise SystemExit('old module imported')\n", "utf-8")
    if package is None:
        return
    if package == "empty":
        (folder / "brenvik").mkdir()
        return
    shutil.copytree(TOOLCHAIN / "brenvik", folder / "brenvik", ignore=shutil.ignore_patterns("__pycache__"))
    init = folder / "brenvik" / "__init__.py"
    init.write_text(re.sub(r'^__version__ = ".*"$', f'__version__ = "{package}"', init.read_text("utf-8"),
                           flags=re.M), "utf-8")


@pytest.mark.parametrize("script", ["srt_make.py", "srt_correct.py", "video_render.py"])
@pytest.mark.parametrize(
    "package, message",
    [
        (None, "エラー: brenvik フォルダが見つかりません。{script} と同じフォルダに置いてください"),
        ("empty", "エラー: brenvik フォルダが見つかりません。{script} と同じフォルダに置いてください"),
        ("1.1.9", "エラー: brenvik フォルダが古いです（1.1.9、{script} には {version} 以降が必要です）。"
                  "{script} と同じ版の brenvik フォルダを {script} と同じ場所に置いてください"),
    ],
    ids=["no package", "empty package folder", "older package"],
)
def test_an_old_layout_fails_with_one_clear_line(tmp_path, script, package, message):
    lay_out(tmp_path / "scripts", script, package)
    r = subprocess.run([sys.executable, str(tmp_path / "scripts" / script), "a.json"], capture_output=True,
                       timeout=60, cwd=tmp_path)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode("utf-8") == message.format(script=script, version=project_version()) + "\n"


@pytest.mark.parametrize("script", ["video_render.py", "setup_check.py"])
def test_a_package_of_the_same_version_without_the_renders_modules_fails_with_one_clear_line(tmp_path, script):
    lay_out(tmp_path / "scripts", script, project_version())
    for name in ("render.py", "render_plan.py", "encoders.py"):
        (tmp_path / "scripts" / "brenvik" / name).unlink()
    r = subprocess.run([sys.executable, str(tmp_path / "scripts" / script), "a.mp4", "a.srt"], capture_output=True,
                       timeout=60, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode("utf-8") == (f"エラー: brenvik フォルダが古いです。{script} と同じ版の brenvik フォルダを "
                                        f"{script} と同じ場所に置いてください\n")


@pytest.mark.parametrize("script", ["srt_make.py", "srt_correct.py", "video_render.py"])
def test_a_newer_package_serves_an_older_script(tmp_path, script):
    lay_out(tmp_path / "scripts", script, "9.0.0")
    r = subprocess.run([sys.executable, str(tmp_path / "scripts" / script)], capture_output=True, timeout=60,
                       encoding="utf-8")
    assert r.returncode == 1 and r.stderr.startswith("エラー: 使い方: python " + script), r.stderr


def failing_with(error):
    def body(argv):
        raise error
    return body


@pytest.mark.parametrize("error, expected", [
    (ChainError("字幕ファイルを読めません"), ["エラー: 字幕ファイルを読めません"]),
    # Lines said before the reason come first, the key scrubbed from them too.
    (ChainError("ffmpeg が失敗しました KEY-123", ["[libx264] KEY-123 line 1", "line 2"]),
     ["[libx264] *** line 1", "line 2", "エラー: ffmpeg が失敗しました ***"]),
    # A reason holding a line break (a file name may) stays one whole line.
    (ChainError("読めません: /videos/a\nb.json"), ["エラー: 読めません: /videos/a b.json"]),
    (PermissionError(13, "Permission denied", "/out/a.srt"), ["エラー: 書き込めません: /out/a.srt (Permission denied)"]),
], ids=["reason", "context lines", "reason with a line break", "OSError"])
def test_a_failed_step_ends_with_its_lines_then_one_error_line(capsys, error, expected):
    assert step.run(["x.py", "in"], "python x.py {in}", failing_with(error), secret="KEY-123") == 1
    out, err = capsys.readouterr()
    assert out == "" and err.splitlines() == expected


def test_a_step_checks_its_arguments_before_its_body(capsys):
    ran: list[list[str]] = []
    assert step.run(["x.py"], "python x.py {in}", ran.append) == 1
    assert step.run(["x.py", "in"], "python x.py {in}", ran.append) == 0
    assert ran == [["x.py", "in"]]
    assert capsys.readouterr().err == "エラー: 使い方: python x.py {in}\n"
