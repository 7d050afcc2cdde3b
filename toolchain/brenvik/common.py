"""The names brenvik_common.py gave video_render.py and its tests, gathered
here from the modules that own them, so that those two files change only
their import line while the render is being rewritten. New code imports the
module that owns a name (step, files, srt, lines)."""

from .files import make_public, sibling_path  # noqa: F401
from .lines import LINE_WIDTH  # noqa: F401
from .srt import Cue, format_srt, read_srt_file  # noqa: F401
from .step import ChainError, fail, use_utf8_console  # noqa: F401
