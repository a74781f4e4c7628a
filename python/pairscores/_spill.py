"""Spill files by key range, each range's rows in file order, and spill files of the exact states of means by hash
partition of their keys."""

from __future__ import annotations

import contextlib
import os
import resource
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from pairscores._engine import used_words
from pairscores._keys import KeyColumn

# Descriptors left free beside the range files: the input, the output, and what pyarrow and the interpreter open.
RESERVED_FILES = 16
# Range files open at once however high the limit: each holds a write buffer.
MOST_RANGE_FILES = 1000


def most_range_files() -> int:
    """How many range files one spill may hold open: what the limit on open files leaves beside the ones open now
    and a reserve, at least 2. A range still too large for the budget is split again once its spill is closed."""
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if limit == resource.RLIM_INFINITY:
        limit = MOST_RANGE_FILES + RESERVED_FILES
    try:
        open_now = len(os.listdir("/proc/self/fd"))
    except OSError:
        open_now = RESERVED_FILES
    return max(2, min(MOST_RANGE_FILES, limit - open_now - RESERVED_FILES))


class Spill:
    """Spill files, one Arrow IPC stream per key range, each keeping its rows in file order."""

    def __init__(self, folder: Path, schema: Any, bounds: Any, row_bytes: float) -> None:
        import pyarrow as pa

        self.schema = schema
        self.bounds = bounds
        self.row_bytes = row_bytes
        self.paths = [folder / f"range-{index}.arrows" for index in range(len(bounds) + 1)]
        self.rows = [0] * len(self.paths)
        self.files = [pa.OSFile(str(path), "wb") for path in self.paths]
        self.writers = [pa.ipc.new_stream(file, schema) for file in self.files]

    def write(self, batch: Any, keys: KeyColumn, threads: int) -> None:
        grouped, counts = keys.partition(batch, self.bounds, threads)
        begin = 0
        for index, count in enumerate(counts.tolist()):
            if count:
                self.writers[index].write_batch(grouped.slice(begin, count))
                self.rows[index] += count
                begin += count

    def close(self) -> None:
        for writer, file in zip(self.writers, self.files, strict=True):
            writer.close()
            file.close()


class StateSpill:
    """Spill files of the one-pass means' exact states, one file per hash partition of the keys, so that a
    partition's states merge back within the budget. A file holds pieces as the native means give them out: a
    header (keys, bytes of byte-string keys or -1 for int64 keys, and the first word and the number of words kept
    of the sums, the others being 0 in every state of the piece), the keys (int64, or offsets and bytes), then the
    words, specials and counts of every column."""

    def __init__(self, folder: Path, parts: int, columns: int, salt: int) -> None:
        self.folder = folder
        self.parts = parts
        self.salt = salt
        self.columns = columns
        self.paths = [folder / f"states-{index}" for index in range(parts)]
        self.files: list[Any] = [None] * parts
        self.written = [False] * parts

    def take(self, means: Any) -> None:
        """Moves every state out of means into the partitions' files; means is left empty."""
        means.spill(self.parts, self.salt, self.write)

    def write(self, part: int, keys: Any, words: Any, specials: Any, counts: Any) -> None:
        import numpy as np

        if self.files[part] is None:
            self.files[part] = open(self.paths[part], "wb")  # noqa: SIM115  (open until close())
            self.written[part] = True
        file = self.files[part]
        first, end = used_words(words)
        width = end - first
        key_bytes = len(keys[1]) if isinstance(keys, tuple) else -1
        file.write(np.array([counts.shape[1], key_bytes, first, width], np.int64))
        for array in keys if isinstance(keys, tuple) else (keys,):
            file.write(array)
        file.write(np.ascontiguousarray(words[:, :, first : first + width]))
        file.write(specials)
        file.write(counts)

    def close(self) -> None:
        """Closes the files written; a file that cannot be written out whole is an error."""
        for part, file in enumerate(self.files):
            if file is not None:
                self.files[part] = None
                file.close()

    def discard(self) -> None:
        """Closes whatever files are still open after an error, whose own errors are of no more use (a full disk
        fails every file), to be removed with the folder."""
        for file in self.files:
            if file is not None:
                with contextlib.suppress(OSError):
                    file.close()
        self.files = [None] * self.parts

    def size(self, part: int) -> int:
        """The bytes of a partition's file (0 for a partition of no key)."""
        return self.paths[part].stat().st_size if self.written[part] else 0

    def states(self, part: int) -> Iterator[tuple[Any, Any, int, Any, Any]]:
        """The states of a partition, piece by piece as they were spilled, as means.add_states takes them; the
        file goes once read."""
        import numpy as np

        if not self.written[part]:
            return
        with open(self.paths[part], "rb") as file:
            while header := file.read(4 * 8):
                size, key_bytes, first, width = (int(number) for number in np.frombuffer(header, np.int64))
                keys: Any
                if key_bytes < 0:
                    keys = np.fromfile(file, np.int64, size)
                else:
                    keys = (np.fromfile(file, np.int64, size + 1), np.fromfile(file, np.uint8, key_bytes))
                words = np.fromfile(file, np.uint64, self.columns * size * width).reshape(self.columns, size, width)
                specials = np.fromfile(file, np.uint32, self.columns * size).reshape(self.columns, size)
                counts = np.fromfile(file, np.int64, self.columns * size).reshape(self.columns, size)
                yield keys, words, first, specials, counts
        self.paths[part].unlink()
