"""Spill files by key range: each range's rows in file order, so that each source's values keep the order of the
file."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from pairscores._keys import KeyColumn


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
