"""Output files: written through a temporary file beside them (whole or not
at all), with the permissions a plainly created file would have, and named
beside the input they come from."""

import os
import tempfile


def make_public(path: str) -> None:
    """Gives a file made by mkstemp (owner-only) the permissions a plainly
    created file would have."""
    if os.name != "nt":
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(path, 0o666 & ~mask)


def write_atomically(path: str, data: bytes) -> None:
    """Writes `path` through a temporary file beside it: a reader never sees
    a half-written file, and a failure leaves no file at all."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".brenvik-", suffix=".part")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        make_public(tmp)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def sibling_path(input_path: str, suffix: str) -> str:
    """`{stem}{suffix}` beside `input_path`; the stem is the name without its
    last extension (a leading dot does not start one)."""
    folder, name = os.path.split(input_path)
    stem, _ = os.path.splitext(name)
    return os.path.join(folder, stem + suffix)
