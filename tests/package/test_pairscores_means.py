"""The mean is the float32 nearest the exact mean of a source's magnitudes, whatever their order, the threads, the
batches, the partitions or the path: every entry point, on sources whose exact mean lies next to a float32 rounding
midpoint, where a double sum in one order or another rounds the wrong way."""

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from conftest import exact_mean

import pairscores
import scores

# Each source's values; their exact mean lies within 2^-60 of a float32 midpoint, or is a tie, or spans every
# binade, so that the order in which a double sum meets them can change its last bit.
HARD_SOURCES = [
    [2.0**60, 64, 80, 0, 0, 0, 0, 2.0**36],
    [1.0, 1.0 + 2.0**-23, 2.0**-100, 0.0],
    [1.0, -1.0 - 2.0**-23, 2.0**-149, -0.0],
    [1.0, 1.0 + 2.0**-23, 0.0, 0.0],
    [2.0**-149, 2.0**127, 2.0**-126, 1.0, -(2.0**127), 3.0, 2.0**-140],
    [2.0**-149, 2.0**-149, 2.0**-148],
    [3.0e38, -3.0e38, 3.0e38, 1e-45, 2.0**100, 7.0],
    [float("inf"), 1.0, 2.0],
]


def hard_pairs(rng, copies=60):
    """Pairs of many copies of the hard sources, each copy's values in an order of its own, the rows in no order,
    with sources of random values beside them."""
    values, sources = [], []
    for copy in range(copies):
        for number, source_values in enumerate(HARD_SOURCES):
            values.extend(rng.permutation(np.array(source_values, np.float32)))
            sources.extend([copy * 100 + number] * len(source_values))
    random_sources = rng.integers(10_000, 10_500, 20_000)
    values.extend(rng.normal(size=random_sources.size) * 10.0 ** rng.integers(-30, 30, random_sources.size))
    sources.extend(random_sources)
    values, sources = np.array(values, np.float32), np.array(sources, np.int64)
    order = rng.permutation(values.size)
    return values[order], sources[order]


def expected_means(values, sources):
    distinct = np.unique(sources)
    return distinct, np.array([exact_mean(values[sources == s]) for s in distinct], np.float32)


@pytest.fixture(scope="module")
def pairs():
    rng = np.random.default_rng(36)
    values, sources = hard_pairs(rng)
    distinct, means = expected_means(values, sources)
    return values, sources, distinct, means


def assert_means(actual, expected):
    actual = np.asarray(actual, np.float32)
    assert np.array_equal(actual, expected, equal_nan=True), np.flatnonzero(
        ~((actual == expected) | (np.isnan(actual) & np.isnan(expected)))
    )


@pytest.mark.parametrize("threads", [1, 2, 3, 7])
def test_arrays_and_the_module(pairs, threads):
    values, sources, distinct, means = pairs
    found, result = pairscores.score_indexed(values, sources, threads=threads)
    np.testing.assert_array_equal(found, distinct)
    assert_means(result, means)
    order = np.argsort(sources, kind="stable")
    codes = np.searchsorted(distinct, sources[order]).astype(np.int32)
    assert_means(scores._score_indexed(values[order], codes, "mean", threads)[1], means)
    # The same rows in the reverse order meet each source's values the other way round.
    reverse = order[::-1][np.argsort(sources[order[::-1]], kind="stable")]
    assert_means(scores._score_indexed(values[reverse], codes, "mean", threads)[1], means)


@pytest.mark.parametrize("threads", [1, 3])
def test_frames_of_every_library_and_key_kind(pairs, threads):
    values, sources, distinct, means = pairs
    names = np.array([f"cell-{s:05d}" for s in distinct], dtype=object)[np.searchsorted(distinct, sources)]
    data = {"source": sources, "name": names, "half": sources % 2, "rest": sources // 2, "value": values}
    frames = {
        "pandas": pd.DataFrame(data),
        "polars": pl.DataFrame(data),
        "pyarrow": pa.table(data),
        "pyarrow chunked": pa.Table.from_batches(pa.table(data).to_batches(max_chunksize=7_777)),
    }
    for library, frame in frames.items():
        for key in ("source", "name", ["rest", "half"]):
            result = pairscores.score_frame(frame, key, "value", ["mean", "count"], threads=threads)
            column = pa.table(result)["value_mean"] if library.startswith("pyarrow") else result["value_mean"]
            assert_means(np.asarray(column), means)


def test_a_masked_frame(pairs):
    """Missing values are left out of the count and the sum, as if the rows were not there."""
    values, sources, distinct, means = pairs
    padded_values = np.concatenate([values, np.full(500, 1e30, np.float32)])
    padded_sources = np.concatenate([sources, np.resize(distinct, 500)])
    mask = np.arange(padded_values.size) >= values.size
    frame = pa.table({"source": padded_sources, "value": pa.array(padded_values, mask=mask)})
    assert_means(np.asarray(pairscores.score_frame(frame, "source", "value")["value"]), means)


@pytest.mark.parametrize(("order", "memory"), [("unsorted", "64MiB"), ("unsorted", "200KiB"), ("sorted", "64MiB")])
@pytest.mark.parametrize("row_group_size", [1_000, 9_999])
def test_files_in_batches_in_memory_or_spilled(tmp_path, pairs, order, memory, row_group_size):
    values, sources, distinct, means = pairs
    rows = np.argsort(sources, kind="stable") if order == "sorted" else np.arange(sources.size)
    path = tmp_path / "pairs.parquet"
    table = pa.table(
        {"source": sources[rows], "rest": sources[rows] // 2, "half": sources[rows] % 2, "value": values[rows]}
    )
    pq.write_table(table, path, row_group_size=row_group_size)
    for threads in (1, 2, 7):
        result = pairscores.score_file(path, "source", "value", memory=memory, threads=threads, progress=False)
        np.testing.assert_array_equal(result["source"], distinct)
        assert_means(result["value"], means)
    # Several key columns, joined natively into one key a row.
    result = pairscores.score_file(path, ["rest", "half"], "value", memory=memory, threads=2, progress=False)
    np.testing.assert_array_equal(result["rest"] * 2 + result["half"], distinct)
    assert_means(result["value"], means)


def test_sparse_rows(pairs):
    sparse = pytest.importorskip("scipy.sparse", reason="SciPy is optional: pairscores[sparse]")
    values, sources, distinct, means = pairs
    rows = np.searchsorted(distinct, sources)
    csr = sparse.csr_array((values, (rows, np.arange(values.size))), shape=(distinct.size, values.size))
    assert_means(pairscores.score_rows(csr, threads=3), means)


def test_condensed_vectors():
    """Source 0's pairs hold a hard source's values, in every order the partners can give them."""
    rng = np.random.default_rng(5)
    for source_values in HARD_SOURCES:
        for _ in range(6):
            row = rng.permutation(np.array(source_values, np.float32))
            n = row.size + 1
            condensed = np.ones(n * (n - 1) // 2, np.float32)
            condensed[: row.size] = row
            for threads in (1, 2):
                assert_means(pairscores.score_exhaustive(condensed, threads=threads)[:1], [exact_mean(row)])
                assert_means(scores._score_exhaustive(condensed, n, "mean", threads)[:1], [exact_mean(row)])


@pytest.mark.parametrize("partitions", [1, 3, 8])
def test_dask_partitions(pairs, partitions):
    dd = pytest.importorskip("dask.dataframe", reason="Dask is optional: pairscores[dask]")
    import pairscores.dask

    values, sources, distinct, means = pairs
    frame = dd.from_pandas(pd.DataFrame({"source": sources, "value": values}), npartitions=partitions, sort=False)
    result = pairscores.dask.score_frame(frame, "source", "value", threads=2).compute(scheduler="threads")
    result = result.sort_values("source")
    np.testing.assert_array_equal(result["source"], distinct)
    assert_means(result["value"], means)


@pytest.mark.parametrize(
    ("dtype", "keys"), [(np.int64, [2**63 - 1, -(2**63), 5]), (np.uint64, [2**64 - 1, 0, 5])], ids=["int64", "uint64"]
)
def test_keys_over_the_whole_64_bit_range(dtype, keys):
    """Sources whose span is the whole of their type are no range to add up by; they are grouped instead."""
    values = np.array([1, 2, 4], np.float32)
    order = np.argsort(np.array(keys, dtype))
    for score, expected in (("mean", values[order]), ("count", [1, 1, 1])):
        found, result = pairscores.score_indexed(values, np.array(keys, dtype), score)
        np.testing.assert_array_equal(found, np.array(keys, dtype)[order])
        np.testing.assert_array_equal(result, expected)


def test_integer_values_in_files_round_once_whichever_batch_holds_a_null(tmp_path):
    """2^60 + 2^36 + 1 rounds to one float32 straight from the integer and to another through float64: the same value
    in a batch with a null and in one without must give the same bits, the straight rounding's."""
    value = 2**60 + 2**36 + 1
    schema = pa.schema([("source", pa.int64()), ("value", pa.int64())])
    path = tmp_path / "pairs.parquet"
    with pq.ParquetWriter(path, schema) as writer:
        writer.write_table(pa.table({"source": [2], "value": [value]}, schema=schema))
        writer.write_table(pa.table({"source": [1, 3], "value": [value, None]}, schema=schema))
    once = np.array([value], np.int64).astype(np.float32)[0]
    for memory in (None, "300KiB"):
        result = pairscores.score_file(path, memory=memory, progress=False)
        assert result["value"][:2].tolist() == [once, once], memory


def test_a_source_of_several_nans_has_the_bits_of_one_nan_whatever_their_order():
    """NaNs of different payloads: the mean's NaN is the same in every order and on every path."""
    import scipy.sparse

    nans = np.array([0x7FC00001, 0x7FC00002, 0xFFC00003], np.uint32).view(np.float32)
    bits = set()
    for order in ([0, 1, 2], [2, 1, 0], [1, 2, 0]):
        values = np.concatenate([nans[order], np.float32([1, 2])])
        sources = np.array([7, 7, 7, 7, 9], np.int64)
        for result in (
            scores._score_indexed(values, sources.astype(np.int32), "mean", 1)[1],
            pairscores.score_indexed(values, sources)[1],
            pairscores.score_indexed(values[::-1], sources[::-1])[1],
            pairscores.score_rows(scipy.sparse.csr_array((values, np.arange(5), [0, 4, 5]))),
        ):
            bits.add(int(result[:1].view(np.uint32)[0]))
    assert len(bits) == 1, [hex(b) for b in bits]
    assert np.isnan(np.array(list(bits), np.uint32).view(np.float32)).all()
