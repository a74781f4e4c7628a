"""Spill files by key range, each range's rows in file order, and spill files of the exact states of means by hash
partition of their keys."""

from __future__ import annotations

import os
import resource
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from pairscores._keys import KeyColumn

# Descriptors left free beside the range files: the input, the output, and what pyarrow and the interpreter open.
RESERVED_FILES = 16
# Range files open at once however high the limit: each holds a write buffer.
MOST_RANGE_FILES = 1000
# The 64-bit words of an exact sum, as the native means give and take them.
STATE_WORDS = 6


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
    """Spill files of the one-pass means' exact states, one Arrow IPC stream per hash partition of the keys: each
    row a key and its state in every value column, so that a partition's states merge back within the budget."""

    def __init__(self, folder: Path, parts: int, columns: int, byte_keys: bool, salt: int) -> None:
        import pyarrow as pa

        self.folder = folder
        self.parts = parts
        self.salt = salt
        self.paths = [folder / f"states-{index}.arrows" for index in range(parts)]
        key = pa.large_binary() if byte_keys else pa.int64()
        fields = [pa.field("key", key)]
        for column in range(columns):
            fields += [
                pa.field(f"words-{column}", pa.binary(STATE_WORDS * 8)),
                pa.field(f"special-{column}", pa.uint32()),
                pa.field(f"count-{column}", pa.int64()),
            ]
        self.schema = pa.schema(fields)
        self.columns = columns
        self.files: list[Any] = [None] * parts
        self.writers: list[Any] = [None] * parts

    def take(self, means: Any) -> None:
        """Moves every state out of means into the partitions' files; means is left empty."""
        means.spill(self.parts, self.salt, self.write)

    def write(self, part: int, keys: Any, words: Any, specials: Any, counts: Any) -> None:
        import pyarrow as pa

        if self.writers[part] is None:
            self.files[part] = pa.OSFile(str(self.paths[part]), "wb")
            self.writers[part] = pa.ipc.new_stream(self.files[part], self.schema)
        if isinstance(keys, tuple):
            offsets, data = keys
            key = pa.Array.from_buffers(
                pa.large_binary(), len(offsets) - 1, [None, pa.py_buffer(offsets), pa.py_buffer(data)]
            )
        else:
            key = pa.array(keys)
        arrays = [key]
        for column in range(self.columns):
            state_words = pa.Array.from_buffers(
                pa.binary(STATE_WORDS * 8), len(counts[column]), [None, pa.py_buffer(words[column])]
            )
            arrays += [state_words, pa.array(specials[column]), pa.array(counts[column])]
        self.writers[part].write_batch(pa.RecordBatch.from_arrays(arrays, schema=self.schema))

    def close(self) -> None:
        for writer, file in zip(self.writers, self.files, strict=True):
            if writer is not None:
                writer.close()
                file.close()

    def states(self, part: int) -> Iterator[tuple[Any, Any, Any, Any]]:
        """The states of a partition, batch by batch as they were spilled, in the form means.add_states takes;
        the file goes once read."""
        import numpy as np
        import pyarrow as pa

        path = self.paths[part]
        if self.writers[part] is None:
            return
        with pa.OSFile(str(path)) as file:
            for batch in pa.ipc.open_stream(file):
                size = batch.num_rows
                column = batch.column(0)
                if pa.types.is_large_binary(column.type):
                    offsets = np.frombuffer(column.buffers()[1], np.int64)[column.offset : column.offset + size + 1]
                    data = column.buffers()[2]
                    keys: Any = (offsets, np.frombuffer(data, np.uint8) if data is not None else np.empty(0, np.uint8))
                else:
                    keys = column.to_numpy()
                words = np.empty((self.columns, size, STATE_WORDS), np.uint64)
                specials = np.empty((self.columns, size), np.uint32)
                counts = np.empty((self.columns, size), np.int64)
                for c in range(self.columns):
                    state_words = batch.column(1 + 3 * c)
                    raw = np.frombuffer(state_words.buffers()[1], np.uint64)
                    words[c] = raw[state_words.offset * STATE_WORDS :][: size * STATE_WORDS].reshape(size, STATE_WORDS)
                    specials[c] = batch.column(2 + 3 * c).to_numpy()
                    counts[c] = batch.column(3 + 3 * c).to_numpy()
                yield keys, words, specials, counts
        path.unlink()
