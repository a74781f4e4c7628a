"""Frames that arrive batch by batch (DuckDB relations, polars LazyFrames, Arrow streams), scored within a memory
budget: held while they fit it and then scored as the library's frame in memory; past it, written once to a spill
file that the file engine scores under the library's missing-data rules, with the same result."""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Callable, Iterator
from typing import Any

from pairscores._columns import NATIVE_ORDER_CLASSES, MissingRules, arrow_nulls, key_class, raise_on_missing
from pairscores._files import FOOTPRINT, FileCall, score_pairs
from pairscores._folders import temporary_folder
from pairscores._readers import PairFile
from pairscores._sink import Progress, Sink
from pairscores._statistics import Statistic

# The file engine gets at least this part of the budget, whatever the stream's reader kept.
ENGINE_SHARE = 4

# Scores a table of the stream's columns in memory, by these sources, as the library scores its frame: a pyarrow
# Table of the result.
InMemory = Callable[[Any, list[str]], Any]


def resident_bytes() -> int:
    """This process's resident memory; 0 where the system does not say."""
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return 0


def spillable_key(kind: Any) -> bool:
    """Whether keys of this Arrow type sort in the spill file as the library sorts them in memory: integers, bool,
    strings and bytes (views too), dates, times, timestamps and durations. Others (floats with their NaN,
    dictionaries with their categories' order, decimals) are held in memory whatever the budget."""
    import pyarrow as pa

    return not pa.types.is_dictionary(kind) and key_class(kind) in (NATIVE_ORDER_CLASSES | {"time", "bytes view"})


def spill_form(batch: Any) -> Any:
    """A batch in the types the spill file's reader compares: string and binary views as their large forms."""
    import pyarrow as pa

    views = {pa.string_view(): pa.large_string(), pa.binary_view(): pa.large_binary()}
    if not any(field.type in views for field in batch.schema):
        return batch
    schema = pa.schema([field.with_type(views.get(field.type, field.type)) for field in batch.schema])
    return batch.cast(schema)


def check_present(batches: list[Any], names: list[str], first_row: int) -> None:
    """missing="raise" over a stream: no null source or value in these record batches, which start at first_row,
    named with its row in the whole stream."""
    for batch in batches:
        for name in names:
            column = batch.column(name)
            if column.null_count:
                raise_on_missing(arrow_nulls(column), name, first_row)
        first_row += batch.num_rows


@dataclasses.dataclass
class StreamCall:
    """What a stream is scored for: the columns and scores, the library's missing-data rules and whether missing
    data is refused, the threads and the budget, and how the library scores a table in memory."""

    sources: list[str]
    values: list[str]
    scores: list[Statistic]
    rules: MissingRules
    check_missing: bool
    threads: int
    budget: int
    in_memory: InMemory
    # The stream's pieces as the library hands them over, when they are no record batches (polars frames): their
    # bytes, their record batches for the spill file, and the scores of the pieces held whole, without a trip
    # through Arrow's own layouts.
    piece_bytes: Callable[[Any], int] | None = None
    piece_batches: Callable[[Any], list[Any]] | None = None
    held_scores: InMemory | None = None


def score_batches(batches: Iterator[Any], schema: Any, call: StreamCall) -> Any:
    """The scores of a stream of pieces (record batches of schema, or the library's own pieces) as a pyarrow Table,
    in the result types in_memory gives: the pieces are held while they fit the budget, then scored in memory;
    past it, they are written once to a spill file in a temporary folder and scored there by the file engine under
    the rules. The rows without a first source form a group of their own, first, scored on their own."""
    import pyarrow as pa

    # A batch's own bytes: a slice of a larger array would count all of its buffers.
    piece_bytes = call.piece_bytes or (lambda batch: batch.nbytes)
    piece_batches = call.piece_batches or (lambda batch: [batch])

    sources, values, budget, in_memory = call.sources, call.values, call.budget, call.in_memory
    empty = in_memory(schema.empty_table(), sources)
    resident_before = resident_bytes()
    spillable = all(spillable_key(schema.field(name).type) for name in sources)
    held: list[Any] = []
    held_bytes = 0
    rows = 0
    for piece in batches:
        if call.check_missing:
            check_present(piece_batches(piece), [*sources, *values], rows)
        rows += len(piece)
        held.append(piece)
        held_bytes += piece_bytes(piece)
        if spillable and held_bytes * FOOTPRINT > budget:
            break
    else:
        if call.held_scores is not None:
            return call.held_scores(held, sources)
        return in_memory(pa.Table.from_batches(held, schema), sources)
    with temporary_folder() as folder:
        spill = folder / "pairs.arrows"
        nulls = folder / "no-source.arrows"
        writers: dict[Any, Any] = {}
        schemas: dict[Any, Any] = {}

        def write(path: Any, piece: Any) -> None:
            if path not in writers:
                writers[path] = pa.ipc.new_stream(str(path), piece.schema)
                schemas[path] = piece.schema
            writers[path].write_batch(piece)

        def spilled(piece: Any) -> None:
            import pyarrow.compute as pc

            for batch in piece_batches(piece):
                batch = spill_form(batch)
                first = batch.column(sources[0])
                if first.null_count:
                    missing = pc.is_null(first)
                    write(nulls, batch.filter(missing))
                    batch = batch.filter(pc.invert(missing))
                if batch.num_rows:
                    write(spill, batch)

        try:
            while held:
                spilled(held.pop(0))
            for piece in batches:
                if call.check_missing:
                    check_present(piece_batches(piece), [*sources, *values], rows)
                rows += len(piece)
                spilled(piece)
        finally:
            for writer in writers.values():
                writer.close()
        # The batches' pages go back to the system before the spill file is scored. What the library's reader still
        # holds (its allocator keeps pages a while) comes out of the budget.
        pa.default_memory_pool().release_unused()
        budget = max(budget - max(resident_bytes() - resident_before, 0), budget // ENGINE_SHARE)
        pieces = []
        if nulls in writers:
            pieces.append(no_source_scores(nulls, schemas[nulls], call))
        if spill in writers:
            progress = Progress(False, 0, "rows")
            file_call = FileCall(sources, values, call.scores, call.threads, budget, folder, progress, call.rules)
            pairs = PairFile(spill, "ipc-stream", schemas[spill], None, spill.stat().st_size)
            sink = Sink(None, folder, as_arrow=True)
            try:
                pieces.append(score_pairs(pairs, file_call, sink, "the stream"))
            finally:
                sink.discard()
        return pa.concat_tables([piece.cast(empty.schema) for piece in pieces]).combine_chunks() if pieces else empty


def no_source_scores(path: Any, schema: Any, call: StreamCall) -> Any:
    """The scores of the rows without a first source: one group of them, or with several sources, the groups of
    the other sources' keys, scored as a stream of their own; the first source's column null."""
    import pyarrow as pa

    def batches() -> Iterator[Any]:
        with pa.OSFile(str(path)) as file:
            yield from pa.ipc.open_stream(file)

    if len(call.sources) == 1:
        return call.in_memory(pa.Table.from_batches(list(batches()), schema), call.sources)
    # Read back from the spill file, the rows are record batches whatever the library's pieces were.
    batch_call = dataclasses.replace(call, piece_bytes=None, piece_batches=None, held_scores=None)
    rest = score_batches(batches(), schema, dataclasses.replace(batch_call, sources=call.sources[1:]))
    first = pa.nulls(rest.num_rows, schema.field(call.sources[0]).type)
    return rest.add_column(0, call.sources[0], first)
