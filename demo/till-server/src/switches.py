"""Test switches: files named demo-* in the data folder (CLOUD_DATA_DIR).

The desktop shell starts every till process with a fixed, minimal environment, so a test
cannot reach the till server through environment variables; it drops one of these files
into the data folder instead. README.md lists them all.
"""
import os


def read(name):
    """The content of the switch file, or None when the switch is off."""
    folder = os.environ.get("CLOUD_DATA_DIR", "")
    if not folder:
        return None
    try:
        with open(os.path.join(folder, name), "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return None


def number(name, default):
    """A switch whose content is a number; an empty or unreadable content gives default."""
    text = read(name)
    if text is None:
        return None
    try:
        return float(text.strip())
    except ValueError:
        return default


def write_out(text, stream):
    """Writes text as UTF-8 bytes, unchanged (a CR LF stays CR LF)."""
    stream.flush()
    stream.buffer.write(text.encode("utf-8"))
    stream.buffer.flush()

