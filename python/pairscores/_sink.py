"""Where the scores of a file go: a frame, stdout, or a file replaced whole once every score is written; and the
progress bar of a call."""

from __future__ import annotations

import contextlib
import os
import shutil
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

from pairscores._formats import FORMATS_BY_SUFFIX, written_suffixes

# Scores are written to a file this many sources at a time.
SINK_ROWS = 1 << 20
# Rows of CSV made into text at a time.
CSV_ROWS = 1 << 16
# A CSV field that holds one of these, or starts or ends with white space, is quoted ({} is the delimiter).
CSV_QUOTED = r'[{}"\r\n]|^\s|\s$'


class Progress:
    """A progress bar on stderr through tqdm, one phase at a time; nothing when not shown."""

    def __init__(self, shown: bool, total: int, unit: str) -> None:
        self.bar: Any = None
        self.unit = unit
        if shown:
            from tqdm.auto import tqdm

            self.bar = tqdm(total=total, unit=unit, unit_scale=True, file=sys.stderr, dynamic_ncols=True)

    def phase(self, name: str, total: int | None = None, unit: str | None = None) -> None:
        """A phase of its own name, counted in unit (by default the bar's first one), over total where given."""
        if self.bar is not None:
            self.bar.set_description(name)
            self.bar.unit = unit or self.unit
            if total is not None:
                self.bar.reset(total)

    def advance(self, amount: int) -> None:
        if self.bar is not None:
            self.bar.update(amount)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def output_suffixes(output: str) -> tuple[str | None, bool]:
    """The extension that names output's format (None for a name without one) and whether a further ".gz"
    follows it. An extension no writer has is refused."""
    suffixes = [suffix.lower() for suffix in Path(output).suffixes]
    compressed = bool(suffixes) and suffixes[-1] == ".gz"
    if compressed:
        suffixes.pop()
    if suffixes and suffixes[-1] not in FORMATS_BY_SUFFIX:
        raise ValueError(f"output {output!r}: no format is written for {suffixes[-1]!r}; write {written_suffixes()}")
    return (suffixes[-1] if suffixes else None), compressed


def output_format(output: str) -> tuple[str, bool]:
    """The format written to output and whether it is gzip-compressed: by the extension, CSV for a name without
    one."""
    suffix, compressed = output_suffixes(output)
    kind = FORMATS_BY_SUFFIX[suffix] if suffix is not None else "csv"
    if compressed and kind not in ("csv", "tsv"):
        raise ValueError(f"output {output!r}: gzip is written for CSV and TSV only; drop the .gz")
    return kind, compressed


def output_target(output: str) -> Path:
    """The file the scores replace: output itself, or the file a symlink there points at. Refuses a folder and a
    folder that does not exist before any work is done."""
    target = Path(os.path.realpath(output))
    if target.is_dir():
        raise IsADirectoryError(f"output {output!r} is a folder; name a file in it")
    if not target.parent.is_dir():
        raise FileNotFoundError(f"output {output!r}: no such folder {str(target.parent)!r}")
    return target


def check_output_is_not_input(output: str, source: Path) -> None:
    """Refuses an output that is the input (the same file through any path, symlink or hard link) or a file in an
    input folder, before any work is done."""
    target = Path(os.path.realpath(output))
    read = Path(os.path.realpath(source))
    same = target.exists() and os.path.samefile(target, read)
    if same or target == read or read in target.parents:
        raise ValueError(f"output {output!r} would replace the input {str(source)!r}; name another file")


class NotText(ValueError):
    """Keys of bytes that are no UTF-8 text, which CSV cannot carry."""


class CsvWriter:
    """CSV (or TSV) as most CSV writers write it: the header, then a line a row, a field quoted only where it
    holds the delimiter, a quote or a line break, starts or ends with white space, or is an empty string (an
    empty field is a missing value). Values are written as pyarrow's CSV writer writes them."""

    def __init__(self, stream: Any, schema: Any, delimiter: str) -> None:
        import pyarrow as pa

        self.stream = stream
        self.delimiter = delimiter
        self.quoted = CSV_QUOTED.format("\\t" if delimiter == "\t" else delimiter)
        header = self.fields(pa.array(schema.names, pa.string()))
        self.stream.write(self.delimiter.join(header.to_pylist()).encode() + b"\n")

    def fields(self, column: Any) -> Any:
        """The column as the text of its fields, quoted where needed; an empty field for a missing value."""
        import pyarrow as pa
        import pyarrow.compute as pc

        if pa.types.is_dictionary(column.type):
            column = column.dictionary_decode()
        if pa.types.is_binary(column.type) or pa.types.is_large_binary(column.type):
            try:
                column = column.cast(pa.string())
            except pa.ArrowInvalid:
                raise NotText(
                    "the keys hold bytes that are not UTF-8 text, which CSV cannot carry: write Parquet instead"
                ) from None
        text = column.cast(pa.string())
        if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
            needed = pc.or_(pc.match_substring_regex(text, self.quoted), pc.equal(pc.utf8_length(text), 0))
            quoted = pc.binary_join_element_wise('"', pc.replace_substring(text, '"', '""'), '"', "")
            text = pc.if_else(needed, quoted, text)
        return text.fill_null("")

    def write_table(self, table: Any) -> None:
        import numpy as np
        import pyarrow as pa
        import pyarrow.compute as pc

        for begin in range(0, table.num_rows, CSV_ROWS):
            piece = table.slice(begin, CSV_ROWS).combine_chunks()
            fields = [self.fields(column.chunk(0) if column.num_chunks else column) for column in piece.columns]
            lines = pc.binary_join_element_wise(pc.binary_join_element_wise(*fields, self.delimiter), "", "\n")
            if isinstance(lines, pa.ChunkedArray):
                lines = lines.combine_chunks()
            # The lines' text is their data buffer, between the first offset and the last.
            offsets = np.frombuffer(lines.buffers()[1], np.int32)[lines.offset : lines.offset + len(lines) + 1]
            self.stream.write(lines.buffers()[2][int(offsets[0]) : int(offsets[-1])])

    def close(self) -> None:
        """The stream is closed by its owner."""


class Sink:
    """Where the scores go, piece by piece in key order: a list of frames (output None), stdout ("-"), or a file,
    written beside it under a temporary name and renamed into place once complete, so that the file either keeps
    what it held or holds every score, never part of them."""

    def __init__(self, output: str | None, folder: Path, as_arrow: bool = False) -> None:
        self.output = output
        # Whether the scores of output None are kept as the pyarrow Table they are, else made a pandas frame.
        self.as_arrow = as_arrow
        self.pieces: list[Any] = []
        self.writer: Any = None
        self.stream: Any = None
        self.schema: Any = None
        self.pending_rows = 0
        self.kind, self.compressed = output_format(output) if output not in (None, "-") else ("csv", False)
        self.target = output_target(output) if output not in (None, "-") else None
        self.folder = folder
        self.partial: Path | None = None

    def write(self, frame: Any) -> None:
        """Keeps a piece; a file is written a few sources at a time, as each write has a cost of its own."""
        self.pieces.append(frame)
        self.pending_rows += len(frame)
        if self.output is not None and self.pending_rows >= SINK_ROWS:
            self.flush()

    def flush(self) -> None:
        import pyarrow as pa

        if not self.pieces:
            return
        table = self.joined()
        self.pieces.clear()
        self.pending_rows = 0
        if not isinstance(table, pa.Table):
            table = pa.Table.from_pandas(table, preserve_index=False)
        try:
            if self.writer is None:
                self.open(table.schema)
            self.writer.write_table(table.cast(self.schema))
        except (pa.ArrowException, NotText) as error:
            raise self.write_error(error) from error

    def open(self, schema: Any) -> None:
        import pyarrow as pa
        import pyarrow.parquet as pq

        self.schema = schema
        if self.target is not None:
            handle, name = tempfile.mkstemp(prefix=f".{self.target.name}.", suffix=".partial", dir=self.target.parent)
            os.close(handle)
            self.partial = Path(name)
        else:
            self.partial = self.folder / "scores.partial"
        self.stream = pa.OSFile(str(self.partial), "wb")
        if self.compressed:
            self.stream = pa.CompressedOutputStream(self.stream, "gzip")
        if self.kind == "parquet":
            self.writer = pq.ParquetWriter(self.stream, schema)
        elif self.kind == "ipc":
            self.writer = pa.ipc.new_file(self.stream, schema)
        elif self.kind == "ipc-stream":
            self.writer = pa.ipc.new_stream(self.stream, schema)
        else:
            self.writer = CsvWriter(self.stream, schema, "\t" if self.kind == "tsv" else ",")

    def write_error(self, error: Exception) -> ValueError:
        where = "stdout" if self.output == "-" else repr(self.output)
        return ValueError(f"cannot write the scores to {where}: {error}")

    def reset(self) -> None:
        self.discard()
        self.pieces.clear()
        self.pending_rows = 0

    def close(self) -> None:
        import pyarrow as pa

        try:
            if self.writer is not None:
                self.writer.close()
            if self.stream is not None:
                self.stream.close()
        except pa.ArrowException as error:
            raise self.write_error(error) from error
        finally:
            self.writer = self.stream = None

    def discard(self) -> None:
        """Forgets what was written: the partial file goes, and the target keeps what it held."""
        with contextlib.suppress(Exception):
            self.close()
        if self.partial is not None:
            self.partial.unlink(missing_ok=True)
            self.partial = None

    def joined(self) -> Any:
        """The pieces as one: a pyarrow Table of pieces that are Tables, else a pandas frame."""
        import pyarrow as pa

        if len(self.pieces) == 1:
            return self.pieces[0]
        if all(isinstance(piece, pa.Table) for piece in self.pieces):
            return pa.concat_tables(self.pieces)
        import pandas as pd

        pieces = [piece.to_pandas() if isinstance(piece, pa.Table) else piece for piece in self.pieces]
        return pd.concat(pieces, ignore_index=True)

    def finish(self, empty: Callable[[], Any]) -> Any:
        """The scores (for output None a pandas frame, or a pyarrow Table as_arrow); empty() makes the frame of no
        source, written when nothing was. Pieces are pandas frames or pyarrow Tables."""
        import pyarrow as pa

        if not self.pieces and self.writer is None:
            self.write(empty())
        if self.output is not None:
            self.flush()
        self.close()
        if self.output is None:
            scores = self.joined()
            return scores.to_pandas() if isinstance(scores, pa.Table) and not self.as_arrow else scores
        assert self.partial is not None
        if self.target is None:
            with open(self.partial, "rb") as file:
                shutil.copyfileobj(file, sys.stdout.buffer)
            sys.stdout.buffer.flush()
            return None
        # A new file gets the mode the umask gives; a replaced one keeps its own.
        umask = os.umask(0)
        os.umask(umask)
        mode = self.target.stat().st_mode & 0o7777 if self.target.exists() else 0o666 & ~umask
        os.chmod(self.partial, mode)
        os.replace(self.partial, self.target)
        self.partial = None
        return None
