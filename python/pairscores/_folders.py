"""The temporary folder of a file's scoring, removed however the call ends: on an error, Ctrl-C, SIGTERM or the
interpreter's exit, and, for a process killed outright, by a later call of any process on this machine."""

from __future__ import annotations

import atexit
import contextlib
import os
import re
import shutil
import signal
import socket
import tempfile
import threading
from collections.abc import Iterator
from pathlib import Path
from types import FrameType

PREFIX = "pairscores-"
# A folder's name: the prefix, the host and the process that made it, and mkdtemp's own letters.
FOLDER_NAME = re.compile(re.escape(PREFIX) + r"(.+)-(\d+)-[^-]+")

live_folders: set[Path] = set()


class Terminated(BaseException):
    """Raised in the main thread on SIGTERM, so that the call unwinds and cleans up as on Ctrl-C."""


def on_sigterm(signum: int, frame: FrameType | None) -> None:
    raise Terminated


def host_name() -> str:
    return socket.gethostname().replace("-", "_") or "host"


def remove_folder(folder: Path) -> None:
    with contextlib.suppress(OSError):
        shutil.rmtree(folder)
    live_folders.discard(folder)


def remove_folders_of_ended_processes(parent: Path) -> None:
    """Removes the folders in parent that processes of this machine made and that no longer run."""
    host = host_name()
    with contextlib.suppress(OSError):
        for folder in parent.glob(PREFIX + "*"):
            named = FOLDER_NAME.fullmatch(folder.name)
            if named is None or named.group(1) != host or int(named.group(2)) == os.getpid():
                continue
            try:
                os.kill(int(named.group(2)), 0)
            except ProcessLookupError:
                shutil.rmtree(folder, ignore_errors=True)
            except (PermissionError, OverflowError):  # another user's process, which runs; or no process at all
                pass


@contextlib.contextmanager
def temporary_folder() -> Iterator[Path]:
    """A new temporary folder (under TMPDIR), removed when the block ends however it ends. On the main thread,
    where SIGTERM would end the process without unwinding, it is caught for the block: the folder is removed and
    the process then ends by SIGTERM as it would have."""
    parent = Path(tempfile.gettempdir())
    remove_folders_of_ended_processes(parent)
    folder = Path(tempfile.mkdtemp(prefix=f"{PREFIX}{host_name()}-{os.getpid()}-", dir=parent))
    live_folders.add(folder)
    caught = (
        threading.current_thread() is threading.main_thread() and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
    )
    if caught:
        signal.signal(signal.SIGTERM, on_sigterm)
    try:
        yield folder
    except Terminated:
        if caught:
            remove_folder(folder)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGTERM)
        raise
    finally:
        if caught:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
        remove_folder(folder)


@atexit.register
def remove_live_folders() -> None:
    for folder in list(live_folders):
        remove_folder(folder)
