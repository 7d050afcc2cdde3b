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

# The floors are stated once, in the architecture document's table "Floors":
# each row whose first cell names a folder of src/ gives, in its "May include"
# cell, the folders that floor may include from ("any floor": all of them).
# The check reads them from there, so the document cannot drift from what is
# enforced.
FLOORS_DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "architecture.md"
FLOOR_ROW = re.compile(r"^\|\s*`src/([a-z_]+)`\s*\|[^|]*\|([^|]*)\|")


def read_floors(doc: pathlib.Path) -> dict[str, set[str]]:
    """The floors table of `doc`: {floor: folders it may include from}."""
    text = doc.read_text(encoding="utf-8")
    section = text.split("\n## Floors", 1)
    if len(section) < 2:
        raise ValueError(f"{doc}: no section '## Floors'")
    body = section[1].split("\n## ", 1)[0]
    rows = {}
    for line in body.splitlines():
        match = FLOOR_ROW.match(line)
        if match:
            rows[match.group(1)] = match.group(2).strip()
    if not rows:
        raise ValueError(f"{doc}: the section '## Floors' has no row naming a folder of src/")
    floors = {}
    for floor, cell in rows.items():
        if cell == "any floor":
            floors[floor] = set(rows)
        else:
            floors[floor] = {name.strip() for name in cell.split(",") if name.strip()}
            unknown = floors[floor] - set(rows)
            if unknown:
                raise ValueError(f"{doc}: src/{floor} may include from {sorted(unknown)}, "
                                 "which the table does not list as floors")
    return floors


FLOORS = read_floors(FLOORS_DOC)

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
                "add it to the table 'Floors' of docs/architecture.md")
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
