"""The check that toolchain/manifest.txt names every file of the scripts
(CTest runs it on toolchain/ itself as scripts_manifest)."""

from pathlib import Path

import pytest

from check_manifest import problems


def lay_out(folder: Path, files: list[str], manifest: str) -> Path:
    for name in files:
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text("x", "utf-8")
    (folder / "manifest.txt").write_text(manifest, "utf-8")
    return folder


@pytest.mark.parametrize("files, manifest, expected", [
    (["a.py", "brenvik/m.py", "tool/build.py", "brenvik/__pycache__/m.cpython-311.pyc", ".hidden"],
     "# comment\n\na.py\n brenvik/m.py \n!tool/build.py\n!manifest.txt\n", []),
    (["a.py", "brenvik/m.py", "brenvik/new.py"], "a.py\nbrenvik/m.py\n!manifest.txt\n",
     ["toolchain/brenvik/new.py is missing from toolchain/manifest.txt: add the line brenvik/new.py "
      "(or !brenvik/new.py if no copy of the scripts should take it)"]),
    (["a.py"], "a.py\nbrenvik/gone.py\n!manifest.txt\n",
     ["toolchain/manifest.txt names brenvik/gone.py, which is not in toolchain/"]),
    (["a.py"], "a.py\na.py\n!manifest.txt\n", ["toolchain/manifest.txt names a.py on 2 lines"]),
    (["a b.py"], "a b.py\n!manifest.txt\n",
     ["toolchain/manifest.txt: 'a b.py' has a character a copy of the scripts cannot take"]),
], ids=["agree", "a new module", "a name without a file", "a name twice", "a blank in a name"])
def test_each_disagreement_names_its_file(tmp_path, files, manifest, expected):
    assert problems(lay_out(tmp_path, files, manifest)) == expected
