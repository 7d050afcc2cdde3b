"""Fixtures of the tool chain's tests: the scripts imported from toolchain/,
the fake Gemini service, and short generated videos."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
TOOLCHAIN = ROOT / "toolchain"
sys.path[:0] = [str(TOOLCHAIN), str(HERE)]

from fake_gemini import FakeGemini  # noqa: E402

GEMINI_ENV = ("GEMINI_API_KEY", "GEMINI_API_BASE", "GEMINI_MODEL")
# The render's choices: each test sets what it means to test.
RENDER_ENV = ("BRENVIK_ENCODER", "BRENVIK_TONE_MAP")


def run_script(name: str, *args: str, env: dict | None = None, cwd=None) -> subprocess.CompletedProcess:
    """Runs a script as the application does: `python script args...`, with
    a bounded wait."""
    full_env = {k: v for k, v in os.environ.items() if k not in GEMINI_ENV + RENDER_ENV}
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, str(TOOLCHAIN / name), *map(str, args)],
        capture_output=True, env=full_env, cwd=cwd, timeout=120,
        encoding="utf-8", errors="replace",
    )


@pytest.fixture
def gemini():
    with FakeGemini() as fake:
        yield fake


@pytest.fixture(autouse=True)
def no_real_key(monkeypatch):
    """No test may reach the real service with a key from the environment,
    nor ask another model than the scripts' own."""
    for name in GEMINI_ENV + RENDER_ENV:
        monkeypatch.delenv(name, raising=False)


def make_clip(path: Path, seconds: float = 3, size: str = "320x240", rate: int = 30) -> Path:
    """A test pattern with a 440 Hz tone."""
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}:duration={seconds}",
         "-f", "lavfi", "-i", f"sine=frequency=440:duration={seconds}",
         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
         "file:" + str(path)],
        check=True, timeout=120,
    )
    return path


@pytest.fixture(scope="session")
def clip(tmp_path_factory) -> Path:
    """One 3-second clip for the session; tests copy it under their own names."""
    if shutil.which("ffmpeg") is None:
        pytest.fail("ffmpeg is not installed (scripts/setup.sh installs it)")
    return make_clip(tmp_path_factory.mktemp("clip") / "source.mp4")
