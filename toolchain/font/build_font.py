"""Builds toolchain/MochiyPopOne-Regular.ttf from the npm package
@fontsource/mochiy-pop-one (SIL Open Font License 1.1).

The package carries the font as web fonts; its "japanese" file holds the
whole Japanese character set (kana, JIS kanji, full-width forms and ASCII) in
one WOFF2. This turns that file back into a plain TrueType font, unchanged
otherwise, and puts the licence beside it.

    npm pack @fontsource/mochiy-pop-one@5.3.0
    tar xzf fontsource-mochiy-pop-one-5.3.0.tgz
    python3 toolchain/font/build_font.py package

Needs Debian's python3-fonttools and python3-brotli; not part of the build.
"""

import os
import shutil
import sys

# A maintainer's tool, run by hand: the type check runs where python3-fonttools
# need not be installed.
from fontTools.ttLib import TTFont  # type: ignore[import]

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLCHAIN = os.path.dirname(HERE)
SOURCE = os.path.join("files", "mochiy-pop-one-japanese-400-normal.woff2")


def main(package: str) -> int:
    font = TTFont(os.path.join(package, SOURCE))
    if font["name"].getDebugName(6) != "MochiyPopOne-Regular":
        sys.exit("unexpected font: " + str(font["name"].getDebugName(6)))
    font.flavor = None
    # Keep the font's own time stamp, so that the same input gives the same file.
    font.recalcTimestamp = False
    font.save(os.path.join(TOOLCHAIN, "MochiyPopOne-Regular.ttf"), reorderTables=True)
    shutil.copyfile(os.path.join(package, "LICENSE"), os.path.join(TOOLCHAIN, "MochiyPopOne-OFL.txt"))
    print("wrote", os.path.join(TOOLCHAIN, "MochiyPopOne-Regular.ttf"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "package"))
