"""Frames read batch by batch (DuckDB relations, polars LazyFrames, Arrow streams): past their memory budget they
are spilled once and scored by the file engine, with the bits, types and missing-data rules of the same frame
scored in memory."""

import duckdb
import numpy as np
import polars as pl
import pyarrow as pa
import pytest

import pairscores
import pairscores._streams

SIZE = 120_000


@pytest.fixture
def pairs(rng):
    """Unordered pairs: string and integer keys, each with nulls, a heavy source, null and NaN values."""
    cells = np.array([f"cell-{i:04d}" for i in range(2000)], dtype=object)
    cell = cells[rng.integers(0, cells.size, SIZE)]
    cell[rng.random(SIZE) < 0.2] = cells[7]
    cell[rng.random(SIZE) < 0.01] = None
    value = rng.standard_cauchy(SIZE)
    value[rng.random(SIZE) < 0.0005] = np.nan
    return pa.table(
        {
            "cell": pa.array(cell, pa.string()),
            "lane": pa.array(rng.integers(-3, 40, SIZE), mask=rng.random(SIZE) < 0.01),
            "value": pa.array(value, mask=rng.random(SIZE) < 0.01),
            "weight": rng.integers(-1000, 1000, SIZE).astype(np.int16),
        }
    )


def reader_of(table):
    return pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=7_000))


def same(got, expected):
    """The same scores, bit for bit (NaN where NaN), in the same types and order."""
    got, expected = pl.from_arrow(got), pl.from_arrow(expected)
    assert got.schema == expected.schema
    assert got.equals(expected, null_equal=True)


def streamed_and_held(library, table, keys, values, scores, **options):
    """The scores of the table as the library streams it within a budget of 1 MB, and as it scores it held whole,
    both as pyarrow Tables."""
    if library == "arrow":
        return (
            pairscores.score_frame(reader_of(table), keys, values, scores, memory="1MB", **options),
            pairscores.score_frame(table, keys, values, scores, **options),
        )
    if library == "polars":
        lazy = pl.from_arrow(table).lazy()
        streamed = pairscores.score_frame(lazy, keys, values, scores, memory="1MB", **options)
        assert isinstance(streamed, pl.LazyFrame)
        held = pairscores.score_frame(pl.from_arrow(table), keys, values, scores, **options)
        return streamed.collect().to_arrow(), held.to_arrow()
    connection = duckdb.connect()
    connection.register("pairs", table)
    relation = connection.table("pairs")
    streamed = pairscores.score_frame(relation, keys, values, scores, memory="1MB", **options)
    held = pairscores.score_frame(relation, keys, values, scores, memory="1TB", **options)
    return streamed.to_arrow_table(), held.to_arrow_table()


@pytest.fixture
def spills(monkeypatch):
    """Counts the streams the file engine scores from a spill file."""
    calls = []
    score_pairs = pairscores._streams.score_pairs
    monkeypatch.setattr(pairscores._streams, "score_pairs", lambda *a: calls.append(1) or score_pairs(*a))
    return calls


@pytest.mark.parametrize("library", ["arrow", "polars", "duckdb"])
@pytest.mark.parametrize("keys", ["cell", "lane", ["lane", "cell"], ["cell", "lane"]])
@pytest.mark.parametrize("order", ["sorted", "random"])
@pytest.mark.parametrize(
    ("values", "scores"), [("value", "mean"), (["value", "weight"], ["count", "median", ("quantile", 0.9), "mean"])]
)
def test_a_stream_past_its_budget_scores_as_the_frame_held_whole(pairs, spills, library, keys, order, values, scores):
    table = pairs.sort_by([(name, "ascending") for name in np.atleast_1d(keys)]) if order == "sorted" else pairs
    streamed, held = streamed_and_held(library, table, keys, values, scores, threads=3)
    same(streamed, held)
    assert spills, "the stream was held whole"
    # The rows without a first key form a group of their own, first.
    first = np.atleast_1d(keys)[0]
    assert streamed.column(first)[0].as_py() is None


@pytest.mark.parametrize("library", ["arrow", "polars", "duckdb"])
def test_a_stream_within_its_budget_is_held_and_scored_in_memory(pairs, spills, library):
    if library == "arrow":
        streamed = pairscores.score_frame(reader_of(pairs), "cell", "value", "median", memory="1GB")
    elif library == "polars":
        streamed = pairscores.score_frame(pl.from_arrow(pairs).lazy(), "cell", "value", "median").collect()
    else:
        streamed = pairscores.score_frame(duckdb.from_arrow(pairs), "cell", "value", "median")
    same(pa.table(streamed), pairscores.score_frame(pairs, "cell", "value", "median"))
    assert not spills


@pytest.mark.parametrize("library", ["arrow", "polars", "duckdb"])
@pytest.mark.parametrize(
    ("case", "table"),
    [
        ("empty", pa.table({"k": pa.array([], pa.string()), "v": pa.array([], pa.float64())})),
        ("no key at all", pa.table({"k": pa.nulls(50_000, pa.string()), "v": np.arange(50_000.0)})),
        ("float keys, held", pa.table({"k": np.arange(50_000) % 7 / 2, "v": np.arange(50_000.0)})),
        (
            "dictionary keys, held",
            pa.table({"k": pa.array(["b", "a"] * 25_000).dictionary_encode(), "v": [1.0] * 50_000}),
        ),
    ],
)
def test_streams_of_nothing_of_no_key_and_of_keys_held_whatever_the_budget(library, case, table):
    streamed, held = streamed_and_held(library, table, "k", "v", ["mean", "median", "count"], threads=2)
    same(streamed, held)


def collected(result):
    return result.collect() if isinstance(result, pl.LazyFrame) else result


def test_missing_raise_names_the_row_of_the_whole_stream(pairs):
    table = pa.table({"k": pa.array(np.arange(SIZE) % 5), "v": pa.array(np.ones(SIZE), mask=np.arange(SIZE) == 99_001)})
    for frame in (reader_of(table), pl.from_arrow(table).lazy(), duckdb.from_arrow(table)):
        with pytest.raises(ValueError, match="column 'v' has a missing value at row 99001"):
            collected(pairscores.score_frame(frame, "k", "v", missing="raise", memory="1MB"))


def test_a_lazy_frame_is_read_when_collected_and_honours_what_is_asked_of_it(pairs):
    from polars.io.plugins import register_io_source

    reads = []

    def read(with_columns, predicate, rows, batch_rows):
        reads.append(1)
        yield pl.from_arrow(pairs)

    lazy = register_io_source(read, schema=pl.from_arrow(pairs).schema)
    scores = pairscores.score_frame(lazy, "lane", "value", ["mean", "count"], memory="1MB")
    assert not reads
    expected = pairscores.score_frame(pl.from_arrow(pairs), "lane", "value", ["mean", "count"])
    assert scores.collect().equals(expected, null_equal=True)
    assert reads
    asked = scores.filter(pl.col("value_count") > 2800).select("lane").head(3).collect()
    assert asked.equals(expected.filter(pl.col("value_count") > 2800).select("lane").head(3))


def test_a_duckdb_enum_source_keeps_its_order_and_joins_back_on_its_connection(rng):
    connection = duckdb.connect()
    connection.execute("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')")
    moods = np.array(["happy", "sad", "ok"])[rng.integers(0, 3, SIZE)]
    frame = pa.table({"m": moods, "v": rng.normal(size=SIZE)})  # noqa: F841 (read by DuckDB, by its name)
    relation = connection.sql("SELECT CAST(m AS mood) AS m, v FROM frame")
    scores = pairscores.score_frame(relation, "m", "v", memory="1MB")
    assert [row[0] for row in relation.join(scores, "m").order("m").select("m").distinct().order("m").fetchall()] == [
        "sad",
        "ok",
        "happy",
    ]
    assert scores.types[0].id == "enum"


@pytest.mark.parametrize("library", ["arrow", "polars", "duckdb"])
def test_rows_without_a_later_key_keep_their_groups_when_the_keys_are_numbered(rng, spills, library):
    # Few keys, so that the spilled stream's keys are numbered for the whole stream.
    cell = np.array(["a", "b", "c", None], dtype=object)[rng.integers(0, 4, SIZE)]
    table = pa.table(
        {"lane": rng.integers(0, 30, SIZE), "cell": pa.array(cell, pa.string()), "v": rng.normal(size=SIZE)}
    )
    streamed, held = streamed_and_held(library, table, ["lane", "cell"], "v", "median")
    same(streamed, held)
    assert spills


@pytest.mark.parametrize("kind", [pa.string_view(), pa.binary_view()], ids=str)
def test_view_keys_are_spilled_past_the_budget(pairs, spills, kind):
    table = pairs.set_column(0, "cell", pairs.column("cell").cast(kind))
    streamed, held = streamed_and_held("arrow", table, ["cell", "lane"], "value", ["median", "count"])
    same(streamed, held)
    assert spills, "the stream was held whole"


def test_slices_of_one_table_within_the_budget_are_held(spills):
    # Each slice shares the table's buffers: 100 slices of a 6.4 MB table fit a budget of 100 MB.
    table = pa.table({"k": np.arange(400_000) % 1000, "v": np.ones(400_000)})
    streamed = pairscores.score_frame(reader_of(table), "k", "v", memory="100MB")
    same(streamed, pairscores.score_frame(table, "k", "v"))
    assert not spills


@pytest.mark.parametrize("error", [RuntimeError("the source broke"), KeyboardInterrupt()], ids=type)
@pytest.mark.parametrize("memory", ["1MB", "1GB"])
def test_a_reader_s_own_error_comes_through_and_leaves_no_folder(pairs, tmp_path, monkeypatch, error, memory):
    # Ctrl-C in a Python source is a KeyboardInterrupt raised in it.
    monkeypatch.setattr("tempfile.tempdir", str(tmp_path))

    def breaking():
        yield from pairs.to_batches(max_chunksize=7_000)[:10]
        raise error

    reader = pa.RecordBatchReader.from_batches(pairs.schema, breaking())
    with pytest.raises(type(error)):
        pairscores.score_frame(reader, "cell", "value", "median", memory=memory)
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize(
    ("keys", "values", "kind"),
    [("lane", "value", pl.Int128), ("lane", "value", pl.UInt128), ("cell", "lane", pl.Int128)],
    ids=["Int128 key", "UInt128 key", "Int128 value"],
)
@pytest.mark.parametrize("memory", ["1MB", "1TB"])
def test_a_lazy_frame_of_128_bit_integers_scores_as_the_frame(pairs, keys, values, kind, memory):
    # Integers past 2**53, which float64 would make equal.
    frame = pl.from_arrow(pairs).with_columns(pl.col("lane").abs().cast(kind) + (1 << 100))
    expected = pairscores.score_frame(frame, keys, values, ["mean", "median", "count"])
    streamed = pairscores.score_frame(frame.lazy(), keys, values, ["mean", "median", "count"], memory=memory)
    assert streamed.collect().equals(expected, null_equal=True)


@pytest.mark.xfail(strict=True, reason="a BIT source reaches Arrow as its stored bytes, cast back to longer bits")
def test_a_duckdb_bit_source_keeps_its_bits():
    connection = duckdb.connect()
    relation = connection.sql("SELECT (i % 5)::INTEGER::BIT AS b, i::DOUBLE AS v FROM range(1000) t(i)")
    scores = pairscores.score_frame(relation, "b", "v", "count")
    assert scores.select("b").fetchall() == relation.select("b").distinct().order("b").fetchall()
