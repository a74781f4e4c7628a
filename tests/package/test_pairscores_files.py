"""Pair lists in files: every format, sorted input streamed and unsorted input spilled within a budget, the scores
bit for bit those of score_frame on the whole file, the temporary folder always removed, and the command line."""

import collections
import fcntl
import importlib.metadata
import io
import os
import pty
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest

import pairscores
import pairscores._files
import pairscores._folders
import pairscores._keys
import pairscores._numbered
import pairscores._readers
import pairscores._sink
from pairscores._arrow import arrow_stream
from pairscores._files import parse_memory

SIZE = 300_000


@pytest.fixture
def pairs(rng):
    """Pairs in random order with keys of three kinds, a heavy source, missing keys and missing values."""
    ids = rng.integers(-(2**40), 2**40, 3000)
    source = ids[rng.integers(0, ids.size, SIZE)]
    source[rng.random(SIZE) < 0.2] = ids[0]  # one source of about 60 000 pairs
    cells = np.array([f"cell-{i:05d}-{'x' * (i % 7)}" for i in range(ids.size)], dtype=object)
    cell = cells[np.searchsorted(np.sort(ids), source) % ids.size]
    cell[rng.random(SIZE) < 0.01] = None
    value = rng.standard_cauchy(SIZE)
    value[rng.random(SIZE) < 0.01] = np.nan
    weight = rng.integers(-1000, 1000, SIZE).astype(np.int32)
    when = pd.to_datetime("2026-01-01") + pd.to_timedelta(source % 5000, unit="min")
    return pa.table(
        {
            "source": source,
            "cell": pa.array(cell, pa.string()),
            "when": pa.array(when.to_numpy()),
            "value": pa.array(value, from_pandas=False),
            "weight": weight,
        }
    )


def sorted_by(table, key):
    keys = table.column(key)
    order = np.argsort(keys.fill_null(keys.drop_null()[0]).to_numpy(zero_copy_only=False), kind="stable")
    return table.take(order)


def expected(table, key, value, score):
    return pairscores.score_frame(table.to_pandas(), key, value, score)


def write(table, path, kind):
    """Writes table as kind at path; returns what pyarrow reads back, the table score_file must match."""
    if kind == "parquet":
        pq.write_table(table, path, row_group_size=70_000)
        return pq.read_table(path)
    if kind == "folder":
        path.mkdir()
        for index, begin in enumerate(range(0, table.num_rows, 110_000)):
            pq.write_table(table.slice(begin, 110_000), path / f"part-{index}.parquet")
        return pq.read_table(path)
    if kind in ("csv", "tsv"):
        options = pa_csv.WriteOptions(delimiter="\t" if kind == "tsv" else ",")
        if str(path).endswith(".gz"):
            with pa.CompressedOutputStream(str(path), "gzip") as stream:
                pa_csv.write_csv(table, stream, options)
        else:
            pa_csv.write_csv(table, path, options)
        return pa_csv.read_csv(path, parse_options=pa_csv.ParseOptions(delimiter="\t" if kind == "tsv" else ","))
    if kind == "ipc":
        feather.write_feather(table, path)
        return feather.read_table(path)
    with pa.OSFile(str(path), "wb") as file, pa.ipc.new_stream(file, table.schema) as writer:
        writer.write_table(table, max_chunksize=50_000)
    return pa.ipc.open_stream(pa.OSFile(str(path))).read_all()


FORMATS = [
    ("pairs.parquet", "parquet"),
    ("pairs", "folder"),
    ("pairs.csv", "csv"),
    ("pairs.csv.gz", "csv"),
    ("pairs.tsv", "tsv"),
    ("pairs.feather", "ipc"),
    ("pairs.arrows", "stream"),
    ("parquet-without-extension", "parquet"),
    ("csv-without-extension", "csv"),
    ("tsv-without-extension", "tsv"),
]


class CountedSpill(pairscores._files.Spill):
    made = 0

    def __init__(self, *arguments, **keywords):
        CountedSpill.made += 1
        super().__init__(*arguments, **keywords)


class CountedStateSpill(pairscores._files.StateSpill):
    made = 0
    # The most times a partition of states was spilled again.
    deepest = 0

    def __init__(self, *arguments, **keywords):
        super().__init__(*arguments, **keywords)
        CountedStateSpill.made += 1
        CountedStateSpill.deepest = max(CountedStateSpill.deepest, self.salt)


@pytest.fixture
def counted_spills(monkeypatch):
    """Counts the spills of rows by key range and of mean states by hash partition, from zero."""
    monkeypatch.setattr(pairscores._files, "Spill", CountedSpill)
    monkeypatch.setattr(pairscores._files, "StateSpill", CountedStateSpill)
    CountedSpill.made = CountedStateSpill.made = CountedStateSpill.deepest = 0


@pytest.mark.parametrize(("name", "kind"), FORMATS)
def test_every_format_gives_the_scores_of_score_frame_streamed_spilled_or_in_memory(
    tmp_path, monkeypatch, pairs, name, kind
):
    """Sorted input streams batch by batch, random input under a small budget spills by key range, and either fits
    in memory under a large one: every way gives the scores of the loaded file."""
    monkeypatch.setattr(pairscores._files, "Spill", CountedSpill)
    columns, statistics = ["value", "weight"], ["mean", "median"]
    for order, table in (("sorted", sorted_by(pairs, "source")), ("random", pairs)):
        path = tmp_path / order / name
        path.parent.mkdir()
        loaded = write(table, path, kind)
        reference = expected(loaded, "source", columns, statistics)
        for memory in ("1MiB", None):
            CountedSpill.made = 0
            result = pairscores.score_file(path, "source", columns, statistics, memory=memory, progress=False)
            pd.testing.assert_frame_equal(result, reference, obj=f"{order}, budget {memory}")
            assert (CountedSpill.made > 0) == (order == "random" and memory is not None), (order, memory)
        result = pairscores.score_file(path, "cell", columns, statistics, memory="1MiB", progress=False)
        pd.testing.assert_frame_equal(result, expected(loaded, "cell", columns, statistics), obj=f"{order} by cell")


@pytest.mark.parametrize("key", ["source", "cell", "when"])
@pytest.mark.parametrize("order", ["sorted", "random"])
def test_a_tiny_budget_streams_sorted_input_and_spills_the_rest(tmp_path, monkeypatch, pairs, key, order):
    monkeypatch.setattr(pairscores._files, "Spill", CountedSpill)
    CountedSpill.made = 0
    table = sorted_by(pairs, key) if order == "sorted" else pairs
    path = tmp_path / "pairs.parquet"
    pq.write_table(table, path, row_group_size=100_000)
    result = pairscores.score_file(path, key, ["value", "weight"], ["mean", "median"], memory="1MiB", progress=False)
    pd.testing.assert_frame_equal(result, expected(table, key, ["value", "weight"], ["mean", "median"]))
    # Sorted input never spills; the heavy source of random input makes one range too large to split again.
    assert (CountedSpill.made == 0) == (order == "sorted")


@pytest.mark.parametrize("score", ["mean", "median"])
def test_input_sorted_until_late_restarts_as_unsorted(tmp_path, pairs, score):
    table = sorted_by(pairs, "source")
    table = pa.concat_tables([table, table.slice(0, 1000)])
    path = tmp_path / "pairs.arrows"
    write(table, path, "stream")
    result = pairscores.score_file(path, memory="2MiB", score=score, progress=False)
    pd.testing.assert_frame_equal(result, expected(table, "source", "value", score))


@pytest.fixture
def states_always_spill(monkeypatch):
    """Mean states spilled past the budget however few rows each stands for, where the call would rather spill the
    rows of input in random order."""
    monkeypatch.setattr(pairscores._files, "LEAST_ROWS_PER_SPILLED_STATE", 0)


@pytest.fixture
def counted_reads(monkeypatch):
    """The rows read from each file, by its name, whatever way reads them."""
    read = collections.Counter()
    batches = pairscores._readers.PairFile.batches

    def counted(self, *arguments, **keywords):
        for batch, done in batches(self, *arguments, **keywords):
            read[Path(self.path).name] += batch.num_rows
            yield batch, done

    monkeypatch.setattr(pairscores._readers.PairFile, "batches", counted)
    return read


@pytest.mark.parametrize(
    ("name", "order", "key", "score", "reads"),
    [
        # Parquet statistics tell the order before any row is read.
        ("pairs.parquet", "sorted", "source", "median", 1),
        ("pairs.parquet", "random", "source", "median", 1),
        ("pairs.parquet", "sorted", "source", "mean", 1),
        ("pairs.parquet", "random", "cell", "mean", 1),
        # Without statistics the first batch tells, and unsorted input goes on from the batches read.
        ("pairs.arrows", "sorted", "source", "median", 1),
        ("pairs.arrows", "random", "source", "median", 1),
        ("pairs.arrows", "random", "cell", "median", 1),
        ("pairs.csv", "random", "when", "median", 1),
        ("pairs.arrows", "random", "source", "mean", 1),
        # The one fall back: input sorted until late, and keys too many to number.
        ("pairs.arrows", "sorted until late", "source", "median", 2),
        ("pairs.arrows", "random", "cell", "median with a full numbering", 2),
    ],
)
def test_the_file_is_read_once_except_for_one_fall_back(
    tmp_path, monkeypatch, counted_reads, pairs, name, order, key, score, reads
):
    """Each way is chosen from what is known before the read, and none reads a row of the input twice, except
    the one fall back after more than the first batch was read, which reads the file once more at most. Spill
    files may be read again."""
    table = {"sorted": sorted_by(pairs, key), "random": pairs}.get(order)
    if table is None:
        table = pa.concat_tables([sorted_by(pairs, key), sorted_by(pairs, key).slice(0, 1000)])
    path = tmp_path / name
    loaded = write(table, path, name.split(".")[-1].replace("arrows", "stream"))
    if score == "median with a full numbering":
        monkeypatch.setattr(pairscores._files, "NUMBERING_SHARE", 1e-9)
        score = "median"
    result = pairscores.score_file(path, key, ["value", "weight"], score, memory="2MiB", progress=False)
    pd.testing.assert_frame_equal(result, expected(loaded, key, ["value", "weight"], score))
    rows = counted_reads[name]
    if reads == 1:
        assert rows == table.num_rows, rows / table.num_rows
    else:
        assert table.num_rows < rows <= 2 * table.num_rows, rows / table.num_rows


@pytest.mark.parametrize(
    ("keys", "order", "spills"),
    [
        (["source", "cell"], "sorted by both", False),
        (["when", "source"], "sorted by the first", True),
        (["cell", "when"], "random", True),
    ],
)
def test_several_key_columns_streamed_or_spilled(tmp_path, monkeypatch, pairs, keys, order, spills):
    """Rows missing any key are dropped, as pandas drops them; input sorted by every key streams, and input sorted
    by its first key alone, or not at all, spills by the first key's ranges."""
    monkeypatch.setattr(pairscores._files, "Spill", CountedSpill)
    CountedSpill.made = 0
    if order == "random":
        table = pairs
    else:
        table = pairs.sort_by([(key, "ascending") for key in (keys if order == "sorted by both" else keys[:1])])
    path = tmp_path / "pairs.parquet"
    pq.write_table(table, path, row_group_size=50_000)
    columns, statistics = ["value", "weight"], ["mean", "median"]
    result = pairscores.score_file(path, keys, columns, statistics, memory="1MiB", progress=False)
    pd.testing.assert_frame_equal(result, expected(table, keys, columns, statistics))
    assert list(result.columns[:2]) == keys
    assert (CountedSpill.made > 0) == spills


def one_pass_keys(kind, ids):
    """Keys of a one-pass test from integer ids: int64 as they are, or byte strings of lengths on both sides of 8
    and 16 bytes, an empty one and non-ASCII ones among them, whose byte order is not the ids' order."""
    if kind == "int64":
        return pa.array(ids)
    words = np.array([""] + [f"{i * 7919 % 10007}{'ßx日'[i % 3] * (i % 20)}" for i in range(1, 5000)], dtype=object)
    strings = pa.array(words[ids % 5000], pa.string(), mask=ids % 101 == 0)
    if kind == "dictionary":
        return strings.dictionary_encode()
    return strings.cast({"large_string": pa.large_string(), "binary": pa.binary()}.get(kind, pa.string()))


@pytest.mark.parametrize(
    ("key", "threads"),
    [("int64", 1), ("int64", 2), ("int64", 3), ("string", 2), ("large_string", 3), ("binary", 1), ("dictionary", 2)],
)
def test_means_of_unsorted_input_in_one_pass_have_the_bits_of_the_loaded_file(
    tmp_path, counted_spills, states_always_spill, rng, key, threads
):
    """Means of integer or byte-string keys in any order, each source's exact sum filled in one pass without a
    spill, have the bits of the loaded file, on values whose magnitudes span sixty orders with NaN, nulls and
    integer columns; rows without a key are dropped; past the budget the states (never the rows) are spilled by
    hash partition and merged back, with the same bits. Dictionaries of strings give their values, as every batch
    of a file does. (That the bits are the exact mean's, whatever the order, is tests/test_pairscores_means.py's to
    show, on sources built for it.)"""
    size = 200_000
    magnitude = 10.0 ** rng.integers(-30, 30, size)
    value = rng.normal(size=size) * magnitude
    value[rng.random(size) < 0.05] = np.nan
    count = rng.integers(-5, 5, size)
    keys = one_pass_keys(key, rng.integers(-(2**40), 2**40, 5000)[rng.integers(0, 5000, size)])
    table = pa.table(
        {
            "source": keys,
            "value": pa.array(value, mask=rng.random(size) < 0.05),
            "count": pa.array(count, mask=rng.random(size) < 0.1),
            "small": pa.array(count.astype(np.int16)),
        }
    )
    path = tmp_path / "pairs.parquet"
    pq.write_table(table, path, row_group_size=30_000)
    columns = ["value", "count", "small"]
    loaded = table.set_column(0, "source", keys.dictionary_decode()) if key == "dictionary" else table
    reference = expected(loaded, "source", columns, "mean")
    for memory, spills in (("64MiB", False), ("300KiB", True)):
        CountedStateSpill.made = 0
        result = pairscores.score_file(path, "source", columns, "mean", memory=memory, threads=threads, progress=False)
        pd.testing.assert_frame_equal(result, reference, obj=f"budget {memory}")
        assert (CountedStateSpill.made > 0) == spills, memory
        assert CountedSpill.made == 0, memory
    # Written to a file, the means never import pandas.
    output = tmp_path / "scores.parquet"
    script = (
        "import sys, pairscores\n"
        f"pairscores.score_file({str(path)!r}, 'source', {columns!r}, output={str(output)!r}, threads={threads})\n"
        "assert 'pandas' not in sys.modules, 'pandas was imported'\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True, timeout=120)
    pd.testing.assert_frame_equal(pq.read_table(output).to_pandas(), reference)


@pytest.mark.parametrize(
    "kinds",
    [("int8", "string"), ("int64", "uint32"), ("uint64", "dictionary"), ("int64", "int16", "binary")],
    ids="+".join,
)
def test_means_of_several_key_columns_in_one_pass_have_the_bits_of_the_loaded_file(
    tmp_path, counted_spills, states_always_spill, rng, kinds
):
    """Keys of several columns, integers of every width and sign (their extremes, 0, across the sign bit and past
    2^63) before an integer, string, dictionary or binary column, are joined natively into one key a row, whose
    order is theirs column after column; the means have the bits of the loaded file, in one pass or with their
    states spilled."""
    size = 120_000
    words = np.array(["", "a", "ab", "ß", "abcdefghijklmnopqrs", "zz", *(f"w{i}" for i in range(300))], dtype=object)

    def column(kind):
        if kind in ("string", "dictionary", "binary"):
            strings = pa.array(words[rng.integers(0, len(words), size)], pa.string())
            return strings.dictionary_encode() if kind == "dictionary" else strings.cast(pa.type_for_alias(kind))
        info = np.iinfo(kind)
        values = rng.integers(info.min, info.max, 60, dtype=kind, endpoint=True)
        values[:5] = [info.min, info.max, 0, 1, info.min + 1 if info.min else 255]
        return pa.array(values[rng.integers(0, 60, size)])

    names = [f"key{index}" for index in range(len(kinds))]
    table = pa.table(
        {
            **{name: column(kind) for name, kind in zip(names, kinds, strict=True)},
            "value": pa.array(rng.normal(size=size) * 10.0 ** rng.integers(-20, 20, size)),
        }
    )
    path = tmp_path / "pairs.parquet"
    pq.write_table(table, path, row_group_size=25_000)
    loaded = pq.read_table(path)
    if "dictionary" in kinds:
        loaded = loaded.set_column(1, names[1], loaded.column(1).cast(pa.string()))
    reference = expected(loaded, names, "value", "mean")
    for memory, spills in (("256MiB", False), ("200KiB", True)):
        CountedStateSpill.made = 0
        result = pairscores.score_file(path, names, "value", "mean", memory=memory, progress=False)
        pd.testing.assert_frame_equal(result, reference, obj=f"budget {memory}")
        assert (CountedStateSpill.made > 0) == spills, memory
        assert CountedSpill.made == 0, memory


def many_keyed_means(rng, kinds, size=200_000):
    """Pairs in random order for means of many keys: integer, string (with nulls and an empty string) or
    integer-and-string keys, values spanning forty orders of magnitude with NaN and nulls, and an integer column
    with nulls."""
    ids = rng.integers(-(2**40), 2**40, 40_000)[rng.integers(0, 40_000, size)]
    keys = {"source": one_pass_keys(kinds[-1], ids)}
    if len(kinds) > 1:
        keys = {"sample": pa.array((ids % 5).astype(kinds[0])), **keys}
    value = rng.normal(size=size) * 10.0 ** rng.integers(-20, 20, size)
    value[rng.random(size) < 0.05] = np.nan
    weight = pa.array(rng.integers(-9, 9, size), mask=rng.random(size) < 0.1)
    return pa.table({**keys, "value": pa.array(value, mask=rng.random(size) < 0.05), "weight": weight})


@pytest.mark.parametrize("kinds", [("int64",), ("string",), ("int32", "string")], ids="+".join)
def test_means_past_the_budget_merge_their_spilled_states_to_the_bits_of_the_loaded_file(
    tmp_path, monkeypatch, counted_spills, states_always_spill, temporary, rng, kinds
):
    """Means of tens of thousands of keys in random order under budgets far below their states: the states are
    spilled by hash partition as the read goes on, never the rows, and each partition merged on its own (spilled
    again by another hash where it is still too large, as under a limit of two partitions), giving the loaded
    file's bits in its keys' order. The spill files are gone afterwards."""
    table = many_keyed_means(rng, kinds)
    path = tmp_path / "pairs.parquet"
    pq.write_table(table, path, row_group_size=20_000)
    sources = list(table.column_names[: len(kinds)])
    reference = expected(pq.read_table(path), sources, ["value", "weight"], "mean")
    for memory, most_files, spilled_again in (("1MiB", 1000, False), ("256KiB", 2, True)):
        monkeypatch.setattr(pairscores._files, "most_range_files", lambda most=most_files: most)
        CountedStateSpill.made = CountedStateSpill.deepest = 0
        result = pairscores.score_file(path, sources, ["value", "weight"], "mean", memory=memory, progress=False)
        pd.testing.assert_frame_equal(result, reference, obj=f"budget {memory}")
        assert CountedStateSpill.made > 0, memory
        assert (CountedStateSpill.deepest > 0) == spilled_again, memory
        assert CountedSpill.made == 0, memory
        assert list(temporary.iterdir()) == []


@pytest.mark.parametrize(("run", "states"), [(1, False), (8, True)], ids=["keys apart", "keys in runs"])
def test_means_past_the_budget_spill_their_states_where_each_stands_for_several_rows(
    tmp_path, counted_spills, counted_reads, capsys, rng, run, states
):
    """Means past the budget spill their states by hash partition where the states, when they first outgrow their
    share, stand for several rows each (a key's rows in runs); where they stand for one or two (keys in random
    order), the rows are spilled by key range instead, the file read once more. Both give the loaded file's bits."""
    size = 200_000
    sources = np.repeat(rng.integers(-(2**40), 2**40, size // run), run)
    table = pa.table({"source": sources, "value": rng.normal(size=size) * 10.0 ** rng.integers(-20, 20, size)})
    path = tmp_path / "pairs.parquet"
    pq.write_table(table, path, row_group_size=20_000)
    result = pairscores.score_file(path, value="value", memory="1MiB", progress=True)
    pd.testing.assert_frame_equal(result, expected(table, "source", "value", "mean"))
    assert (CountedStateSpill.made > 0, CountedSpill.made > 0) == (states, not states)
    # The merge of the spilled states counts its parts, not rows.
    shown = capsys.readouterr().err
    assert ("merging" in shown and "part/s" in shown) == states, shown[-300:]
    read = counted_reads["pairs.parquet"]
    assert read == size if states else size < read <= 2 * size


def test_spilled_mean_states_are_removed_on_a_full_disk(
    tmp_path, monkeypatch, states_always_spill, small_filesystem, rng
):
    """A temporary folder on a disk that fills while the states are spilled: the call fails with the disk's error
    and leaves nothing behind."""
    monkeypatch.setattr("tempfile.tempdir", str(small_filesystem))
    path = tmp_path / "pairs.parquet"
    pq.write_table(many_keyed_means(rng, ("int64",)), path, row_group_size=20_000)
    with pytest.raises(OSError, match="No space left"):
        pairscores.score_file(path, value=["value", "weight"], memory="256KiB", progress=False)
    assert list(small_filesystem.iterdir()) == []


class CountedNumbering(pairscores._numbered.NumberedPairs):
    finished = 0

    def in_key_order(self, scores, kinds):
        CountedNumbering.finished += 1
        return super().in_key_order(scores, kinds)


@pytest.mark.parametrize(
    ("kinds", "threads"), [(("string",), 2), (("dictionary",), 3), (("binary",), 1), (("int32", "large_string"), 2)]
)
def test_unsorted_byte_string_keys_are_numbered_for_the_whole_file(tmp_path, monkeypatch, rng, kinds, threads):
    """Medians and means of byte-string keys in any order, numbered once for the file and scored as int64 numbers,
    held or spilled, give the scores of the loaded file in its keys' order; a key table past its share of the
    budget gives way to the spill of the strings themselves, with the same scores. A value column may bear the
    name the numbers travel under."""
    monkeypatch.setattr(pairscores._files, "NumberedPairs", CountedNumbering)
    monkeypatch.setattr(pairscores._files, "Spill", CountedSpill)
    size = 150_000
    ids = rng.integers(-(2**40), 2**40, 5000)[rng.integers(0, 5000, size)]
    string_kind = "string" if kinds[-1] == "dictionary" else kinds[-1]
    keys = {"source": one_pass_keys(string_kind if kinds[-1] != "binary" else "binary", ids)}
    if kinds[-1] == "dictionary":
        keys["source"] = keys["source"].dictionary_encode()
    if len(kinds) > 1:
        keys = {"sample": pa.array((ids % 7).astype(kinds[0])), **keys}
    value = rng.normal(size=size) * 10.0 ** rng.integers(-20, 20, size)
    value[rng.random(size) < 0.05] = np.nan
    table = pa.table({**keys, "value": value, "__key_number__": rng.integers(-9, 9, size).astype(np.int32)})
    path = tmp_path / "pairs.parquet"
    pq.write_table(table, path, row_group_size=20_000)
    loaded = pq.read_table(path)
    if kinds[-1] == "dictionary":
        loaded = loaded.set_column(0, "source", loaded.column(0).cast(pa.string()))
    sources, columns, statistics = list(keys), ["value", "__key_number__"], ["median", "mean"]
    reference = expected(loaded, sources, columns, statistics)
    for memory, share, numbered in (("64MiB", 0.4, True), ("2MiB", 0.4, True), ("2MiB", 1e-9, False)):
        monkeypatch.setattr(pairscores._files, "NUMBERING_SHARE", share)
        CountedNumbering.finished = CountedSpill.made = 0
        result = pairscores.score_file(path, sources, columns, statistics, memory=memory, threads=threads)
        pd.testing.assert_frame_equal(result, reference, obj=f"budget {memory}, share {share}")
        assert CountedNumbering.finished == numbered, (memory, share)
        assert (CountedSpill.made > 0) == (memory == "2MiB"), (memory, share)
    # Spilled as numbers and written to a file, the scores never import pandas.
    output = tmp_path / "scores.parquet"
    script = (
        "import sys, pairscores\n"
        f"pairscores.score_file({str(path)!r}, {sources!r}, {columns!r}, {statistics!r}, output={str(output)!r}, "
        f"memory='2MiB', threads={threads})\n"
        "assert 'pandas' not in sys.modules, 'pandas was imported'\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True, timeout=120)
    pd.testing.assert_frame_equal(pq.read_table(output).to_pandas(), reference)


@pytest.mark.parametrize("score", ["mean", "median"])
@pytest.mark.parametrize(
    "kinds",
    [("uint8", "int16", "uint16"), ("int32", "uint32", "int64", "uint64"), ("int8", "binary"), ("uint64", "string")],
    ids="+".join,
)
def test_keys_split_back_natively_are_those_of_the_loaded_file(tmp_path, monkeypatch, rng, kinds, score):
    """Keys of several columns joined into one byte string a row, for the one-pass means or for the numbering of
    the whole file, come back split into their columns natively: integers of every width and sign at their extremes,
    strings and binary that are empty or hold zero bytes, each in its column's type, as the loaded file has them."""
    split = []

    def counted(found, key_kinds):
        split.append(isinstance(found, list) and len(found) == len(key_kinds))
        return pairscores._keys.key_arrays(found, key_kinds)

    monkeypatch.setattr(pairscores._files, "key_arrays", counted)
    monkeypatch.setattr(pairscores._numbered, "key_arrays", counted)
    size = 40_000
    words = ["", "\0", "a\0b", "\0\0", "ab", "ß", *(f"w{i}" for i in range(40))]

    def column(kind):
        if kind in ("string", "binary"):
            strings = pa.array([words[i] for i in rng.integers(0, len(words), size)], pa.string())
            return strings.cast(pa.type_for_alias(kind))
        info = np.iinfo(kind)
        values = rng.integers(info.min, info.max, 30, dtype=kind, endpoint=True)
        values[:4] = [info.min, info.max, 0, info.min + 1 if info.min else info.max - 1]
        return pa.array(values[rng.integers(0, 30, size)])

    names = [f"key{index}" for index in range(len(kinds))]
    table = pa.table(
        {**{name: column(kind) for name, kind in zip(names, kinds, strict=True)}, "value": rng.normal(size=size)}
    )
    path = tmp_path / "pairs.parquet"
    pq.write_table(table, path)
    result = pairscores.score_file(path, names, "value", score, progress=False)
    pd.testing.assert_frame_equal(result, expected(pq.read_table(path), names, "value", score))
    assert split == [True]


def test_one_pass_means_keep_the_key_columns_of_their_first_batch():
    """A batch of other key columns than the first, in number or in type, is refused and leaves the means as they
    were; means of no key give no key column."""
    found, _ = pairscores._native.StreamedMeans(1, 2, True).finish()
    empty = pairscores._keys.key_arrays(found, [pa.int8(), pa.dictionary(pa.int32(), pa.string())])
    assert found == []
    assert [column.type for column in empty] == [pa.int8(), pa.string()]
    means = pairscores._native.StreamedMeans(1, 2, True)
    integers, strings = pa.array([3, -1, 3], pa.int64()), pa.array(["b", "a", "b"])
    values = [np.array([1.0, 2.0, 4.0])]
    means.add([arrow_stream(integers), arrow_stream(strings)], values, [None])
    for keys in (
        [strings, integers],
        [integers],
        [integers, strings, strings],
        [pa.array([3, 1, 3], pa.uint64()), strings],
    ):
        with pytest.raises(ValueError, match="key column"):
            means.add([arrow_stream(key) for key in keys], values, [None])
    found, scores = means.finish()
    keys = pairscores._keys.key_arrays(found, [pa.int64(), pa.string()])
    assert [key.to_pylist() for key in keys] == [[-1, 3], ["a", "b"]]
    np.testing.assert_array_equal(scores, [[2.0, 2.5]])


@pytest.mark.parametrize("suffix", [".parquet", ".csv", ".tsv"])
def test_scores_written_to_a_file(tmp_path, monkeypatch, pairs, suffix):
    # Pieces of 500 sources land in order.
    monkeypatch.setattr(pairscores._sink, "SINK_ROWS", 500)
    path = tmp_path / "pairs.parquet"
    pq.write_table(pairs, path)
    output = tmp_path / f"scores{suffix}"
    assert pairscores.score_file(path, value="value", score=["mean", "median"], output=output, memory="1MiB") is None
    frame = expected(pairs, "source", "value", ["mean", "median"])
    if suffix == ".parquet":
        written = pd.read_parquet(output)
    else:
        written = pd.read_csv(output, sep="\t" if suffix == ".tsv" else ",", dtype={"source": np.int64})
        written = written.astype({name: np.float32 for name in frame.columns[1:]})
    pd.testing.assert_frame_equal(written, frame, check_dtype=suffix == ".parquet")


def test_empty_and_all_missing_inputs(tmp_path):
    path = tmp_path / "pairs.parquet"
    pq.write_table(pa.table({"source": pa.array([None, None], pa.int64()), "value": [1.0, 2.0]}), path)
    result = pairscores.score_file(path, progress=False)
    assert list(result.columns) == ["source", "value"]
    assert len(result) == 0


@pytest.fixture
def temporary(tmp_path, monkeypatch):
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(folder))
    return folder


def test_the_temporary_folder_is_removed_after_success_and_after_an_error(tmp_path, temporary, pairs):
    path = tmp_path / "pairs.csv"
    write(pairs, path, "csv")
    pairscores.score_file(path, "cell", memory="1MiB", progress=False)
    assert list(temporary.iterdir()) == []
    with open(path, "a") as file:
        file.write("1,2\n")  # a row short of columns, read long after the spill has begun
    with pytest.raises(ValueError, match="Expected 5 columns, got 2"):
        pairscores.score_file(path, "cell", memory="1MiB", progress=False)
    assert list(temporary.iterdir()) == []


def run_command(*arguments, timeout=300, **keywords):
    return subprocess.run(
        [sys.executable, "-m", "pairscores", *arguments], capture_output=True, text=True, timeout=timeout, **keywords
    )


@pytest.mark.parametrize("naming", ["itself", "another path", "a symlink", "a hard link", "a file in its folder"])
def test_an_output_that_is_the_input_is_refused_before_any_work(tmp_path, pairs, naming):
    folder = tmp_path / "data"
    folder.mkdir()
    if naming == "a file in its folder":
        path = folder / "part.parquet"
        pq.write_table(pairs, path)
    else:
        path = folder / "pairs.csv"
        pairs.select(["source", "value"]).to_pandas().to_csv(path, index=False)
    read = folder if naming == "a file in its folder" else path
    before = path.read_bytes()
    output = {
        "itself": path,
        "another path": tmp_path / "data" / ".." / "data" / "pairs.csv",
        "a symlink": tmp_path / "link.csv",
        "a hard link": tmp_path / "hard.csv",
        "a file in its folder": folder / "scores.parquet",
    }[naming]
    if naming == "a symlink":
        output.symlink_to(path)
    if naming == "a hard link":
        os.link(path, output)
    done = run_command("score", str(read), "-o", str(output))
    assert done.returncode == 1, done.stderr
    assert "would replace the input" in done.stderr
    assert path.read_bytes() == before
    assert sorted(folder.iterdir()) == [path]
    with pytest.raises(ValueError, match="would replace the input"):
        pairscores.score_file(read, output=output)


def test_the_command_line_keeps_every_list_of_an_option_given_twice(tmp_path, pairs):
    path = tmp_path / "pairs.parquet"
    pq.write_table(pairs, path)
    done = run_command(
        "score", str(path), "--value", "value", "--value", "weight", "--score", "q0.5", "--score", "mean"
    )
    assert done.returncode == 0, done.stderr
    written = pd.read_csv(io.StringIO(done.stdout))
    assert list(written.columns) == ["source", "value_q0.5", "value_mean", "weight_q0.5", "weight_mean"]


def test_the_command_line_writes_csv_to_stdout(tmp_path, pairs):
    path = tmp_path / "pairs.parquet"
    pq.write_table(pairs, path)
    done = run_command("score", str(path), "--source", "cell", "--value", "value", "weight", "--score", "median")
    assert done.returncode == 0
    assert done.stderr == ""  # no progress bar where stderr is no terminal
    frame = expected(pairs, "cell", ["value", "weight"], "median")
    written = pd.read_csv(io.StringIO(done.stdout)).astype({name: np.float32 for name in frame.columns[1:]})
    pd.testing.assert_frame_equal(written, frame, check_dtype=False)
    done = run_command("score", str(path), "--source", "source", "cell", "--score", "count", "--quiet")
    assert done.returncode == 0, done.stderr
    frame = expected(pairs, ["source", "cell"], "value", "count")
    pd.testing.assert_frame_equal(pd.read_csv(io.StringIO(done.stdout)), frame, check_dtype=False)
    # Integer keys and numbers never import pandas, in memory or spilled.
    for memory in ("1GiB", "1MiB"):
        script = (
            "import sys\n"
            "sys.modules['pandas'] = None  # any import of pandas fails\n"
            "from pairscores._cli import main\n"
            f"sys.exit(main(['score', {str(path)!r}, '--value', 'value', 'weight', '--score', 'median', 'count', "
            f"'--memory', {memory!r}, '-o', {str(tmp_path / 'scores.parquet')!r}]))\n"
        )
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        written = pq.read_table(tmp_path / "scores.parquet").to_pandas()
        reference = expected(pairs, "source", ["value", "weight"], ["median", "count"])
        pd.testing.assert_frame_equal(written, reference, obj=memory)


@pytest.fixture
def bad_inputs(tmp_path):
    pq.write_table(pa.table({"source": pa.array([[1], [2]]), "value": [1.0, 2.0]}), tmp_path / "lists.parquet")
    (tmp_path / "short.csv").write_text("source,value\n1,2.0\n3\n")
    (tmp_path / "good.csv").write_text("source,value\n1,2.0\n3,4.0\n")
    (tmp_path / "garbage.parquet").write_bytes(b"PAR1 but no more")
    (tmp_path / "clash.csv").write_text("value_mean,value\n1,2.0\n")
    (tmp_path / "latin1.csv").write_bytes("source,value\n\u00e9t\u00e9,1.5\n".encode("latin-1"))
    (tmp_path / "folder").mkdir()
    (tmp_path / "mixed-keys").mkdir()
    pq.write_table(pa.table({"source": [1, 2], "value": [1.0, 2.0]}), tmp_path / "mixed-keys" / "a.parquet")
    pq.write_table(pa.table({"source": ["x"], "value": [1.0]}), tmp_path / "mixed-keys" / "b.parquet")
    return tmp_path


@pytest.mark.parametrize(
    ("arguments", "status", "message"),
    [
        (["score", "missing.parquet"], 1, "no such file or folder"),
        (["score", "good.csv", "--value", "weight"], 1, "no column 'weight'"),
        (["score", "lists.parquet"], 1, "cannot be a key"),
        (["score", "short.csv"], 1, "Expected 2 columns, got 1"),
        (["score", "garbage.parquet"], 1, "cannot read"),
        (["score", "good.csv", "--memory", "lots"], 2, "memory must be"),
        (["score", "good.csv", "--threads", "0"], 2, "must be at least 1"),
        (["score", "good.csv", "--threads", "two"], 2, "must be a whole number"),
        (["score", "good.csv", "-o", "folder"], 1, "is a folder"),
        (["score", "good.csv", "-o", "nowhere/scores.csv"], 1, "no such folder"),
        (["score", "good.csv", "--value", "source"], 1, "both the source and a value"),
        (["score", "good.csv", "--value", "value", "value", "--score", "mean"], 1, "another score column"),
        (
            ["score", "clash.csv", "--source", "value_mean", "--score", "mean", "median"],
            1,
            "'value_mean' would take the name of the source",
        ),
        (["score", "mixed-keys"], 1, "column 'source' is string in"),
        (["score", "latin1.csv"], 1, "cannot write the scores to stdout"),
        (["score", "good.csv", "-o", "scores.parquet.gz"], 1, "gzip is written for CSV and TSV only"),
        (["score", "short.csv", "--score", "mode"], 2, "argument --score: score must be"),
        (["score", "short.csv", "--score", "q1.5"], 2, "must be in [0, 1], got 1.5"),
        (["score"], 2, "the following arguments are required"),
        (["rank", "short.csv"], 2, "invalid choice"),
    ],
)
def test_the_command_line_exit_statuses_and_messages(bad_inputs, arguments, status, message):
    before = sorted(bad_inputs.rglob("*"))
    done = run_command(*arguments, cwd=bad_inputs, timeout=120)
    assert done.returncode == status
    assert message in done.stderr
    assert "Traceback" not in done.stderr
    if status == 1:
        assert done.stderr.count("\n") == 1
    assert sorted(bad_inputs.rglob("*")) == before  # nothing written, not even a partial file
    assert done.stdout == ""


def test_the_command_line_help_and_console_script():
    done = run_command("score", "--help")
    assert done.returncode == 0
    assert "examples:" in done.stdout
    # The console script is installed beside the interpreter that runs the tests, whatever the PATH says.
    script = Path(sys.executable).parent / "pairscores"
    done = subprocess.run([str(script), "score", "--help"], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "examples:" in done.stdout
    done = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, f"pairscores {importlib.metadata.version('pairscores')}\n")
    assert pairscores.__version__ == importlib.metadata.version("pairscores")


def test_the_progress_bar_shows_on_a_terminal_and_when_forced(tmp_path, pairs, capsys):
    path = tmp_path / "pairs.parquet"
    pq.write_table(pairs, path)
    pairscores.score_file(path, progress=True)
    assert "scoring" in capsys.readouterr().err
    pairscores.score_file(path)
    assert capsys.readouterr().err == ""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # a terminal 100 columns wide
    done = subprocess.run(
        [sys.executable, "-m", "pairscores", "score", str(path), "-o", str(tmp_path / "scores.csv")],
        stderr=follower,
        stdout=subprocess.DEVNULL,
        timeout=300,
    )
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 1 << 16)
        except OSError:  # the other end closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    shown = shown.decode()
    assert done.returncode == 0
    assert "rows" in shown
    assert "scoring" in shown


@pytest.mark.parametrize(
    ("memory", "budget"),
    [(1024, 1024), ("2GiB", 2 * 2**30), ("500 MB", 500 * 10**6), ("1.5k", 1500), ("64mib", 64 * 2**20)],
)
def test_memory_budgets(memory, budget):
    assert parse_memory(memory) == budget


@pytest.mark.parametrize(
    ("memory", "error"),
    [("lots", ValueError), ("2 GiBs", ValueError), (0, ValueError), (True, TypeError), (2.5, TypeError)],
)
def test_memory_budgets_refused(memory, error):
    with pytest.raises(error, match="memory must be"):
        parse_memory(memory)


@pytest.fixture
def small_filesystem(tmp_path):
    """A folder on a filesystem of its own with 256 KiB of room (needs root, as CI has)."""
    folder = tmp_path / "small"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(folder)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip("a small filesystem needs mount, as root")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


def test_an_output_that_fails_keeps_the_previous_file_and_leaves_no_partial(tmp_path, small_filesystem, rng):
    """The output is written beside the target and renamed into place only when whole: a full disk leaves the
    previous file as it was."""
    path = tmp_path / "pairs.parquet"
    size = 400_000
    pq.write_table(pa.table({"source": rng.integers(0, 2**40, size), "value": rng.normal(size=size)}), path)
    target = small_filesystem / "scores.csv"
    target.write_text("the previous scores\n")
    done = run_command("score", str(path), "-o", str(target), timeout=300)
    assert done.returncode == 1, done.stderr
    assert "No space left" in done.stderr
    assert target.read_text() == "the previous scores\n"
    assert [entry.name for entry in small_filesystem.iterdir()] == ["scores.csv"]


def test_an_output_that_cannot_carry_a_key_keeps_the_previous_file_and_leaves_no_partial(tmp_path):
    """A key that is not UTF-8 text fails the CSV output once writing has begun: the previous file stays as it was."""
    latin = tmp_path / "latin1.csv"
    latin.write_bytes("source,value\n\u00e9t\u00e9,1.5\n".encode("latin-1"))
    (tmp_path / "out").mkdir()
    target = tmp_path / "out" / "scores.csv"
    target.write_text("the previous scores\n")
    with pytest.raises(ValueError, match=r"cannot write the scores to .*not UTF-8"):
        pairscores.score_file(latin, output=target)
    assert target.read_text() == "the previous scores\n"
    assert [entry.name for entry in target.parent.iterdir()] == ["scores.csv"]


@pytest.mark.parametrize(
    ("name", "read"),
    [
        ("scores.csv.gz", lambda path: pd.read_csv(path, compression="gzip")),
        ("scores.tsv.gz", lambda path: pd.read_csv(path, sep="\t", compression="gzip")),
        ("scores.feather", pd.read_feather),
        ("scores.arrow", pd.read_feather),
        ("scores.arrows", lambda path: pa.ipc.open_stream(pa.OSFile(str(path))).read_all().to_pandas()),
        ("scores.parquet", pd.read_parquet),
    ],
)
def test_output_formats_by_extension_and_through_a_symlink(tmp_path, name, read):
    path = tmp_path / "pairs.parquet"
    pq.write_table(pa.table({"source": [3, 1, 3, 2], "value": [1.0, -2.0, 4.0, 0.5]}), path)
    real = tmp_path / "real" / name
    real.parent.mkdir()
    real.write_bytes(b"old")
    os.chmod(real, 0o640)
    link = tmp_path / name
    link.symlink_to(real)
    pairscores.score_file(path, output=link)
    assert link.is_symlink()
    assert os.stat(real).st_mode & 0o777 == 0o640  # a replaced file keeps its mode
    written = read(real)
    assert written["source"].tolist() == [1, 2, 3]
    np.testing.assert_array_equal(written["value"].astype(np.float32), np.array([2.0, 0.5, 2.5], np.float32))
    assert sorted(entry.name for entry in real.parent.iterdir()) == [name]


def test_csv_columns_whose_later_blocks_need_a_wider_type(tmp_path, rng):
    """Integers for the first blocks, then a fraction in a value column or a word in the key column: the scores
    are those of the whole file as pandas loads it, whatever the block boundaries."""
    size = 200_000
    keys = rng.integers(0, 500, size)
    values = rng.integers(-9, 9, size)
    late_value, late_key = tmp_path / "late-value.csv", tmp_path / "late-key.csv"
    pd.DataFrame({"source": keys, "value": np.append(values[:-1], 0)}).to_csv(late_value, index=False)
    with open(late_value, "a") as file:
        file.write("7,1.5\n")
    pd.DataFrame({"source": keys, "value": values}).to_csv(late_key, index=False)
    with open(late_key, "a") as file:
        file.write("word,2\n")
    for memory in ("1MiB", None):
        result = pairscores.score_file(late_value, score=["mean", "median"], memory=memory)
        expected_frame = pairscores.score_frame(pd.read_csv(late_value), score=["mean", "median"])
        pd.testing.assert_frame_equal(result, expected_frame)
        result = pairscores.score_file(late_key, score="median", memory=memory)
        loaded = pd.read_csv(late_key, dtype={"source": "str"})
        pd.testing.assert_frame_equal(result, pairscores.score_frame(loaded, score="median"), check_dtype=False)


HUGE_IDS = [2**64 - 1, 2**64 - 2, 2**63, 2**63 + 1]


@pytest.mark.parametrize(
    ("first", "last"),
    [
        (HUGE_IDS, []),  # float64 would make two sources of the four
        (list(range(500)) * 400, HUGE_IDS),  # int64 for the first blocks
        ([-5, *HUGE_IDS], []),  # neither int64 nor uint64: strings, as pandas reads them
        ([1.5, 2.5, 2**60], []),  # numbers that are no integers stay float64
    ],
    ids=["past 2^63", "past 2^63 after the first blocks", "negative and past 2^63", "fractions"],
)
def test_csv_keys_are_read_as_pandas_reads_them_never_rounded(tmp_path, first, last):
    path = tmp_path / "pairs.csv"
    keys = [*first, *last, *first[:3]]
    path.write_text("source,value\n" + "".join(f"{key},{k % 7}\n" for k, key in enumerate(keys)))
    loaded = pd.read_csv(path)
    for memory in ("1MiB", None):
        result = pairscores.score_file(path, score=["mean", "median"], memory=memory, progress=False)
        pd.testing.assert_frame_equal(result, pairscores.score_frame(loaded, score=["mean", "median"]))


@pytest.mark.parametrize(
    "keys",
    [
        pa.array(np.arange(40_000) % 997 * 10**6, pa.int64()).cast(pa.time64("us")),
        pa.array(np.arange(40_000) % 997, pa.int32()).cast(pa.time32("s")),
        pa.array(np.arange(40_000) % 997, pa.int64()).cast(pa.decimal128(20, 0)),
    ],
    ids=["time64", "time32", "decimal"],
)
def test_keys_of_every_type_give_the_same_scores_spilled_or_not(tmp_path, rng, keys):
    table = pa.table({"source": keys.take(rng.permutation(len(keys))), "value": rng.normal(size=len(keys))})
    path = tmp_path / "pairs.parquet"
    pq.write_table(table, path, row_group_size=5000)
    expected_frame = pairscores.score_frame(table.to_pandas(), score=["mean", "median"])
    for memory in ("256KiB", None):
        result = pairscores.score_file(path, score=["mean", "median"], memory=memory)
        pd.testing.assert_frame_equal(result, expected_frame)


def test_a_parquet_folder_whose_files_differ_in_their_columns(tmp_path):
    folder = tmp_path / "pairs"
    folder.mkdir()
    pq.write_table(pa.table({"source": [1, 2, 1], "value": [1.0, 2.0, 3.0], "weight": [4, 4, 4]}), folder / "a.parquet")
    pq.write_table(pa.table({"source": [2, 3], "value": [5.0, 6.0]}), folder / "b.parquet")
    result = pairscores.score_file(folder, value=["value", "weight"])
    assert result["source"].tolist() == [1, 2, 3]
    np.testing.assert_array_equal(result["weight_mean"], np.array([4, 4, np.nan], np.float32))
    np.testing.assert_array_equal(result["value_mean"], np.array([2, 3.5, 6], np.float32))


@pytest.mark.parametrize("sources", [["sample", "source"], ["lane"], ["source"]])
def test_a_hive_partitioned_folder_has_its_partition_columns_as_pyarrow_reads_them(tmp_path, pairs, sources):
    """Partition columns (a string and an integer) hold each file's partition, as keys on their own or beside a
    file's column, streamed, spilled and in memory, with the scores of the loaded dataset."""
    table = pairs.select(["source", "value"]).append_column("sample", pa.array(np.arange(SIZE) % 3).cast(pa.string()))
    table = table.append_column("lane", pa.array(np.arange(SIZE) // 1000 % 4, pa.int32()))
    folder = tmp_path / "pairs"
    pq.write_to_dataset(table, folder, partition_cols=["sample", "lane"])
    loaded = pq.read_table(folder)
    for name in ("sample", "lane"):
        decoded = loaded.column(name).cast(loaded.schema.field(name).type.value_type)
        loaded = loaded.set_column(loaded.schema.get_field_index(name), name, decoded)
    expected = pairscores.score_frame(loaded.to_pandas(), sources, score=["mean", "median"])
    for memory in ("1MiB", None):
        result = pairscores.score_file(folder, sources, score=["mean", "median"], memory=memory, progress=False)
        pd.testing.assert_frame_equal(result, expected)


@pytest.mark.parametrize(("readahead_bytes", "most_ahead"), [(1, 1), (2 * 80_000 + 1, 2), (10**9, 4)])
def test_parquet_row_groups_read_ahead_fit_the_share_of_the_budget(tmp_path, monkeypatch, readahead_bytes, most_ahead):
    # 40 row groups of 5000 int64 keys and float64 values: 80 kB each once decoded.
    path = tmp_path / "pairs.parquet"
    table = pa.table({"source": np.arange(200_000), "value": np.ones(200_000)})
    pq.write_table(table, path, row_group_size=5000)
    started = []
    read_row_group = pq.ParquetFile.read_row_group

    def counted(self, group, **options):
        started.append(group)
        return read_row_group(self, group, **options)

    monkeypatch.setattr(pq.ParquetFile, "read_row_group", counted)
    pairs = pairscores._readers.open_pairs(path)
    handed = []
    for batch, _ in pairs.batches(["source", "value"], 5000, True, readahead_bytes):
        handed.append(batch.column(0)[0].as_py() // 5000)
        assert len(started) - len(handed) <= most_ahead
    assert handed == list(range(40))


def test_a_header_only_csv_gives_the_empty_result_of_the_loaded_file(tmp_path):
    path = tmp_path / "pairs.csv"
    path.write_text("source,value\n")
    result = pairscores.score_file(path, score=["mean", "median"])
    pd.testing.assert_frame_equal(result, pairscores.score_frame(pd.read_csv(path), score=["mean", "median"]))


# What a spilling call holds beyond its budget: the row groups pyarrow decodes ahead, a range's sort buffers and the
# result. 8 million unsorted pairs (128 MiB) with a 32 MiB budget raise the peak by about 72 MiB over the start, the
# same on 2 cores or 8; a call that keeps every batch it spills raises it by about 240 MiB.
SPILL_ALLOWANCE_MIB = 64


def test_a_spilling_call_stays_within_its_budget_and_an_allowance(tmp_path):
    path = tmp_path / "pairs.parquet"
    size = 8_000_000
    rng = np.random.default_rng(2)
    sources = rng.integers(0, 2**40, 50_000)[rng.integers(0, 50_000, size)]
    pq.write_table(pa.table({"source": sources, "value": rng.normal(size=size)}), path, row_group_size=size // 16)
    # The peak is read from VmHWM: a child inherits ru_maxrss from this process, which is larger than its own.
    script = f"""
import pairscores, pandas, pyarrow.parquet
def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
start = peak_kib()
result = pairscores.score_file({str(path)!r}, score="median", memory="32MiB")
print(len(result), (peak_kib() - start) // 1024)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    sources_scored, rise_mib = map(int, done.stdout.split())
    assert sources_scored == np.unique(sources).size
    assert rise_mib < 32 + SPILL_ALLOWANCE_MIB, f"the peak rose by {rise_mib} MiB"


@pytest.mark.parametrize(
    ("score", "spilled"), [("median", "range-*"), ("mean", "states-*")], ids=["rows by range", "mean states"]
)
@pytest.mark.parametrize(
    ("stop", "status", "message"), [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")]
)
def test_the_temporary_folder_is_removed_after_a_signal(tmp_path, rng, stop, status, message, score, spilled):
    """Ctrl-C, or SIGTERM as a batch scheduler stops a job, in the middle of a spill of rows or of mean states: the
    run cleans up, writes no output and exits with the signal's status."""
    path = tmp_path / "pairs.parquet"
    size = 4_000_000
    # Each source's rows in a run of 8, so that a mean state spilled stands for several rows.
    sources = np.repeat(rng.integers(0, 2**40, size // 8), 8)
    pq.write_table(pa.table({"source": sources, "value": rng.normal(size=size)}), path)
    folder = tmp_path / "tmp"
    folder.mkdir()
    child = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "pairscores",
            "score",
            str(path),
            "--score",
            score,
            "--memory",
            "8MiB",
            "-o",
            str(tmp_path / "s.csv"),
        ],
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "TMPDIR": str(folder)},
    )
    try:
        deadline = time.monotonic() + 120
        while not any(folder.rglob(spilled)) and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert any(folder.rglob(spilled)), "the spill never began"
        child.send_signal(stop)
        _, stderr = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == status, stderr
    assert message in stderr
    assert list(folder.iterdir()) == []
    assert not (tmp_path / "s.csv").exists()


@pytest.mark.parametrize("key", ["integers", "strings"])
def test_a_spill_needing_more_ranges_than_open_files_allowed_splits_them_again(tmp_path, rng, key):
    """Unsorted input some 400 times the budget, under a limit of 48 open files: the spill opens as many range
    files as the limit leaves room for, splits each range that is still too large once more, and gives the scores
    of score_frame on the whole file."""
    size = 1_000_000
    sources = rng.integers(0, 2**40, size)
    keys = pa.array(sources) if key == "integers" else pa.array([f"s{k:x}" for k in sources % 200_000])
    path = tmp_path / "pairs.parquet"
    pq.write_table(pa.table({"source": keys, "value": rng.normal(size=size)}), path)
    script = f"""
import resource, pandas as pd, pairscores
resource.setrlimit(resource.RLIMIT_NOFILE, (48, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
spilled = pairscores.score_file({str(path)!r}, score=["median", "mean"], memory="256KiB", progress=False)
pd.testing.assert_frame_equal(spilled, pairscores.score_frame(pd.read_parquet({str(path)!r}), score=["median", "mean"]))
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]


@pytest.mark.parametrize(
    ("stop", "status", "message"), [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")]
)
def test_a_signal_while_the_command_line_imports_its_libraries_stops_it_cleanly(tmp_path, stop, status, message):
    """The signal comes as NumPy is first imported, as it would in the first moments of a run: the exit is the
    signal's status with its message, not a traceback or the bare signal."""
    path = tmp_path / "pairs.csv"
    path.write_text("source,value\n1,2.0\n")
    script = f"""
import os, runpy, sys
class SignalOnNumPy:
    def find_spec(self, name, path, target=None):
        if name == "numpy":
            sys.meta_path.remove(self)
            os.kill(os.getpid(), {int(stop)})
        return None
sys.meta_path.insert(0, SignalOnNumPy())
sys.argv = ["pairscores", "score", {str(path)!r}]
runpy.run_module("pairscores", run_name="__main__")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == status, done.stderr
    assert done.stderr == f"pairscores: {message}\n"
    assert done.stdout == ""


def test_score_file_called_from_python_and_stopped_by_sigterm_removes_its_folder(tmp_path, rng):
    """A program that installs no SIGTERM handler of its own: the spill folder goes, and the process still ends by
    SIGTERM, as it would have without the call."""
    path = tmp_path / "pairs.parquet"
    size = 4_000_000
    pq.write_table(pa.table({"source": rng.integers(0, 2**40, size), "value": rng.normal(size=size)}), path)
    folder = tmp_path / "tmp"
    folder.mkdir()
    script = (
        f"import pairscores; pairscores.score_file({str(path)!r}, memory='8MiB', output={str(tmp_path / 's.csv')!r})"
    )
    child = subprocess.Popen(
        [sys.executable, "-c", script], stderr=subprocess.PIPE, text=True, env={**os.environ, "TMPDIR": str(folder)}
    )
    try:
        deadline = time.monotonic() + 120
        while not any(folder.rglob("spill-*/*")) and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert any(folder.rglob("spill-*/*")), "the spill never began"
        child.send_signal(signal.SIGTERM)
        _, stderr = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == -signal.SIGTERM, stderr
    assert list(folder.iterdir()) == []
    assert not (tmp_path / "s.csv").exists()


def test_a_call_removes_the_folders_of_ended_processes_of_this_machine_only(tmp_path, monkeypatch, pairs):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    ended = int(subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True).stdout)
    host = pairscores._folders.host_name()
    folders = {
        "ended": tmp_path / f"pairscores-{host}-{ended}-a1b2",
        "running": tmp_path / f"pairscores-{host}-{os.getppid()}-c3d4",
        "another machine's": tmp_path / f"pairscores-elsewhere-{ended}-e5f6",
        "another program's": tmp_path / f"pairscores-{ended}",
    }
    for made in folders.values():
        (made / "spill-0-x").mkdir(parents=True)
    path = tmp_path / "pairs.parquet"
    pq.write_table(pairs, path)
    pairscores.score_file(path, progress=False)
    assert {name for name, made in folders.items() if made.exists()} == set(folders) - {"ended"}
    # and the call's own folder is gone too
    assert set(tmp_path.iterdir()) == {path} | {made for name, made in folders.items() if name != "ended"}


# Shell commands as a user types them: pairscores is the installed command line, run by this interpreter.
SHELL_PAIRS = "cell,distance\na,1.0\nb,-3.0\na,-2.0\n"
MEANS = "cell,distance\na,1.5\nb,3\n"


@pytest.fixture
def shell_inputs(tmp_path):
    """The same pairs as CSV, gzip-compressed CSV, Parquet and an Arrow IPC stream, and two awkward CSV files."""
    (tmp_path / "pairs.csv").write_text(SHELL_PAIRS)
    table = pa_csv.read_csv(tmp_path / "pairs.csv")
    write(table, tmp_path / "pairs.csv.gz", "csv")
    pq.write_table(table, tmp_path / "pairs.parquet")
    write(table, tmp_path / "pairs.arrows", "stream")
    (tmp_path / "semicolons.csv").write_text("cell;distance\n0012;1\n12;3\n0012;-2\n")
    (tmp_path / "awkward.csv").write_text(
        'cell,"d, m"\n" padded",1\nplain,2\n"say ""hi""",3\n"x,y",4\n"two\nlines",5\n'
    )
    return tmp_path


@pytest.mark.parametrize(
    ("command", "status", "stdout", "stderr"),
    [
        (
            "pairscores score pairs.csv --source cell --value distance --score mean --score median",
            0,
            "cell,distance_mean,distance_median\na,1.5,1\nb,3,-3\n",
            "",
        ),
        ("pairscores score --source cell --value distance pairs.csv", 0, MEANS, ""),
        ("pairscores score - --source cell --value distance < pairs.csv", 0, MEANS, ""),
        ("cat pairs.csv.gz | pairscores score - --source cell --value distance", 0, MEANS, ""),
        ("pairscores score <(cat pairs.parquet) --source cell --value distance", 0, MEANS, ""),
        ("pairscores score <(cat pairs.arrows) --source cell --value distance", 0, MEANS, ""),
        (
            "mkfifo fifo; cat pairs.csv > fifo & pairscores score fifo --format csv --source cell --value distance",
            0,
            MEANS,
            "",
        ),
        ("cat pairs.csv | pairscores score - --format parquet --source cell", 1, "", "cannot read 'stdin' as parquet"),
        (
            "pairscores score pairs.csv --source cell --value distance -o out.xlsx",
            2,
            "",
            "no format is written for '.xlsx'; write .parquet, .pq, .csv",
        ),
        (
            "pairscores score awkward.csv --source cell --value 'd, m'",
            0,
            'cell,"d, m"\n" padded",1\nplain,2\n"say ""hi""",3\n"two\nlines",5\n"x,y",4\n',
            "",
        ),
        (
            "pairscores score semicolons.csv --delimiter ';' --type cell=string --source cell --value distance",
            0,
            "cell,distance\n0012,1.5\n12,3\n",
            "",
        ),
        (
            "pairscores score semicolons.csv --delimiter ';' --source cell --value distance --score count",
            0,
            "cell,distance\n12,3\n",
            "",
        ),
        ("pairscores score pairs.csv --type cell=text --source cell", 2, "", "argument --type: the type of column"),
        ("pairscores score pairs.csv --source cell --score q0.9 mode", 2, "", "score must be mean, median, count or"),
    ],
    ids=[
        "a repeated option",
        "options before INPUT",
        "- is stdin",
        "a pipe of gzip-compressed CSV",
        "a process substitution of Parquet",
        "a process substitution of an Arrow stream",
        "a FIFO",
        "a stream in no format given",
        "an output extension no writer has",
        "quotes only where a field needs them",
        "a delimiter and a column type",
        "a delimiter alone",
        "an unknown column type",
        "a score as the command line names it",
    ],
)
def test_the_command_line_as_a_shell_user_types_it(shell_inputs, command, status, stdout, stderr):
    before = sorted(shell_inputs.iterdir())
    script = f'pairscores() {{ "{sys.executable}" -m pairscores "$@"; }}\n{command}\n'
    done = subprocess.run(["bash", "-c", script], cwd=shell_inputs, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (status, stdout), done.stderr
    assert stderr in done.stderr
    assert "Traceback" not in done.stderr
    assert [path for path in sorted(shell_inputs.iterdir()) if path.name != "fifo"] == before


def test_csv_delimiter_and_types_from_python_and_what_is_refused(shell_inputs):
    path = shell_inputs / "semicolons.csv"
    result = pairscores.score_file(path, "cell", "distance", delimiter=";", types={"cell": "string"})
    assert result["cell"].tolist() == ["0012", "12"]
    refused = [
        ({"types": {"cell": "string"}, "path": shell_inputs / "pairs.parquet"}, "for CSV and TSV input only"),
        ({"delimiter": ";", "path": shell_inputs / "pairs.arrows"}, "for CSV and TSV input only"),
        ({"delimiter": ";;"}, "delimiter must be one character"),
        ({"types": {"cell": "text"}}, "the type of column 'cell' must be a type like"),
        ({"types": {"sample": "string"}}, "has no column 'sample' to give a type"),
        ({"format": "xlsx"}, "format must be one of parquet"),
        ({"output": shell_inputs / "scores.xlsx"}, "no format is written for '.xlsx'"),
    ]
    for keywords, message in refused:
        with pytest.raises(ValueError, match=message):
            pairscores.score_file(keywords.pop("path", path), "cell", "distance", **{"delimiter": ";", **keywords})


@pytest.mark.parametrize(
    "offsets", [[0, 2, 1], [0, 1, 9], [-1, 0, 1]], ids=["descending", "past the bytes", "negative"]
)
def test_mean_states_taken_back_refuse_offsets_outside_their_bytes(offsets):
    """States handed back with byte-string keys whose offsets leave the bytes are refused, not read."""
    means = pairscores._engine.StreamedMeans(1, 2, True)
    words = np.zeros((1, 2, 1), np.uint64)
    with pytest.raises(ValueError, match="offsets must rise within the bytes"):
        means.add_states(
            (np.array(offsets, np.int64), np.frombuffer(b"ab", np.uint8)),
            words,
            0,
            np.zeros((1, 2), np.uint32),
            np.ones((1, 2), np.int64),
        )
