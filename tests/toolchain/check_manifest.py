"""Fails when toolchain/manifest.txt and the files of toolchain/ disagree.

Every road that puts the scripts in place takes the manifest's files, so a
file of toolchain/ that it does not name would reach no user, and a name with
no file behind it would break the packages. Each problem is printed on a line
of its own that says which file and what to write.

    python3 tests/toolchain/check_manifest.py [TOOLCHAIN_FOLDER]

Exit status 0 when they agree, 1 otherwise.
"""

from __future__ import annotations

import sys
from pathlib import Path

MANIFEST = "manifest.txt"


def read_manifest(text: str) -> tuple[list[str], list[str]]:
    """(names the scripts' copies take, names kept out with "!")."""
    named: list[str] = []
    kept_out: list[str] = []
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("!"):
            kept_out.append(line[1:].strip())
        else:
            named.append(line)
    return named, kept_out


def folder_files(folder: Path) -> list[str]:
    """The files of `folder` by their name relative to it, '/' between
    folders; not caches a run of the scripts leaves, nor hidden files."""
    out = []
    for path in folder.rglob("*"):
        rel = path.relative_to(folder)
        if path.is_file() and not any(p == "__pycache__" or p.startswith(".") for p in rel.parts):
            out.append(rel.as_posix())
    return sorted(out)


def problems(folder: Path) -> list[str]:
    manifest = folder / MANIFEST
    if not manifest.is_file():
        return [f"{manifest}: not found"]
    named, kept_out = read_manifest(manifest.read_text("utf-8"))
    listed = named + kept_out
    present = folder_files(folder)
    out = []
    for name in present:
        if name not in listed:
            out.append(f"toolchain/{name} is missing from toolchain/{MANIFEST}: add the line {name} "
                       f"(or !{name} if no copy of the scripts should take it)")
    for name in sorted(set(listed)):
        if name not in present:
            out.append(f"toolchain/{MANIFEST} names {name}, which is not in toolchain/")
        if listed.count(name) > 1:
            out.append(f"toolchain/{MANIFEST} names {name} on {listed.count(name)} lines")
    for name in named:
        # The Linux launcher takes the names as words of a shell loop, and
        # the installer as Windows paths.
        if any(c.isspace() or c in "\\\"'$`*?[" for c in name):
            out.append(f"toolchain/{MANIFEST}: {name!r} has a character a copy of the scripts cannot take")
    return out


def main(argv: list[str]) -> int:
    folder = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parents[2] / "toolchain"
    found = problems(folder)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
