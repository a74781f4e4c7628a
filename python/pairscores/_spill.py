"""Spill files by key range: each range's rows in file order, so that each source's values keep the order of the
file."""

from __future__ import annotations

import os
import resource
from pathlib import Path
from typing import Any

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
