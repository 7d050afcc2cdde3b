"""Fails when a file under src/ includes one from a floor above its own.

The libraries keep most of the floors apart at link time, but every library
sees the whole of src/ on its include path, so a header-only reach upwards
(a palette, an inline helper, a class declaration) would still compile. This
reads every #include of src/ as text and names each one that goes up.

Usage: python3 check_floors.py [SRC_DIR]   (default: the project's src/)
Exit status 0 when every include stays on its floor or below, 1 otherwise.
Standard library only.
"""

import pathlib
import re
import sys

# The folders of src/ each floor may include from. Lowest first: common holds
# up ui, pipeline and manual (the manual window's widgets also stand on ui);
# app sits on all of them.
FLOORS = {
    "common": {"common"},
    "ui": {"common", "ui"},
    "pipeline": {"common", "pipeline"},
    "manual": {"common", "ui", "manual"},
    "app": {"common", "ui", "pipeline", "manual", "app"},
}

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".cxx", ".c"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(<([^>]+)>|"([^"]+)")')


def floor_of_include(src: pathlib.Path, includer: pathlib.Path, name: str):
    """The src/ folder an include resolves to, or None for one from outside src/.

    Resolved as the compiler does for quotes: beside the including file first,
    then from src/ (the only project folder on the include path). A name whose
    first folder is a floor counts even if the file is missing, so that a
    reach upwards cannot hide behind a typo or a generated file.
    """
    for base in (includer.parent, src):
        candidate = (base / name).resolve()
        if candidate.is_file() and candidate.is_relative_to(src):
            parts = candidate.relative_to(src).parts
            return parts[0] if len(parts) > 1 else None
    first = pathlib.PurePosixPath(name).parts[0]
    return first if first in FLOORS else None


def check(src: pathlib.Path):
    """Returns (number of files read, list of violation lines)."""
    src = src.resolve()
    problems = []
    files = sorted(p for p in src.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)
    for path in files:
        rel = path.relative_to(src)
        shown = (pathlib.PurePosixPath("src") / rel.as_posix()).as_posix()
        if len(rel.parts) == 1:
            continue  # main.cpp and its like put the program together from every floor
        own = rel.parts[0]
        allowed = FLOORS.get(own)
        if allowed is None:
            problems.append(
                f"{shown}: the folder src/{own} is no floor this check knows; "
                f"add it to FLOORS in {pathlib.Path(__file__).name}")
            continue
        text = path.read_text(encoding="utf-8")
        for number, line in enumerate(text.splitlines(), start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            name = match.group(2) or match.group(3)
            target = floor_of_include(src, path, name)
            if target is not None and target not in allowed:
                problems.append(
                    f"{shown}:{number}: includes {match.group(1)} from src/{target}, "
                    f"which src/{own} may not use (it may use: {', '.join(sorted(allowed))})")
    return len(files), problems


def main(argv):
    src = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).parents[2] / "src"
    if not src.is_dir():
        print(f"no such folder: {src}", file=sys.stderr)
        return 1
    count, problems = check(src)
    if count == 0:
        # An empty scan would pass anything; say so instead.
        print(f"no source files under {src}", file=sys.stderr)
        return 1
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problem(s) with the floors of src/ ({count} files read)")
        return 1
    print(f"every include of {count} files stays on its floor or below")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
