"""Keys as people hold them: strings of every Arrow layout, several key columns, every frame library, Arrow's rule
for missing data, and the means of unsorted sources."""

import decimal
import gc

import duckdb
import narwhals as nw
import narwhals.stable.v1 as nw_stable
import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc
import pytest
from conftest import exact_mean

import pairscores
import scores

# Keys that first differ in each of their 8-byte words, and past 16 bytes.
WORDS = ["", "a", "a\x00", "ab", "b", "zürich", "Zürich", "日本", "abcdefgh2", "abcdefgh10", "abcdefgh1"]
WORDS += ["x" * 16, "x" * 16 + "a", "x" * 40, "x" * 40 + "!"]


def stable_reference(codes, values, score):
    """The scores of a stable sort by code followed by the module's sorted path."""
    order = np.argsort(codes, kind="stable")
    return scores._score_indexed(values[order].astype(np.float32), codes[order].astype(np.int32), score, 1)[1]


@pytest.fixture
def word_pairs(rng):
    size = 20_000
    picks = rng.integers(0, len(WORDS), size)
    keys = [WORDS[p] for p in picks]
    nulls = rng.random(size) < 0.05
    return [None if null else key for key, null in zip(keys, nulls, strict=True)], rng.normal(size=size) * 10


LAYOUTS = {
    "utf8": lambda keys: pa.chunked_array([pa.array(keys, pa.string())]),
    "large_utf8": lambda keys: pa.chunked_array([pa.array(keys, pa.large_string())]),
    "utf8_view": lambda keys: pa.chunked_array([pa.array(keys, pa.string_view())]),
    "binary": lambda keys: pa.chunked_array([pa.array([None if k is None else k.encode() for k in keys])]),
    "dictionary": lambda keys: pa.chunked_array([pa.array(keys).dictionary_encode()]),
    "dictionary with unused entries": lambda keys: pa.chunked_array(
        [
            pa.DictionaryArray.from_arrays(
                pa.array([None if k is None else 2 * WORDS.index(k) + 1 for k in keys], pa.int16()),
                pa.array([w for word in WORDS for w in ("unused " + word, word)]),
            )
        ]
    ),
    "chunks": lambda keys: pa.chunked_array([pa.array(keys[:7001]), pa.array(keys[7001:7003]), pa.array(keys[7003:])]),
    "sliced": lambda keys: pa.chunked_array([pa.array(["skipped"] * 5 + keys).slice(5)]),
    "chunked dictionaries": lambda keys: pa.chunked_array(
        [pa.array(keys[:9000]).dictionary_encode(), pa.array(keys[9000:][::-1]).dictionary_encode()]
    ).take(pa.array(np.r_[np.arange(9000), np.arange(len(keys) - 1, 8999, -1)])),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_string_keys_of_every_layout_group_as_polars_does(word_pairs, layout):
    keys, values = word_pairs
    table = pa.table({"source": LAYOUTS[layout](keys), "value": values})
    result = pairscores.score_frame(table, score=["mean", "median", "count"], threads=3)
    assert isinstance(result, pa.Table)
    # polars groups and sorts them so: by their bytes (code points), nulls first.
    expected = (
        pl.DataFrame({"source": keys, "value": values})
        .group_by("source")
        .agg(pl.len().alias("count"))
        .sort("source", nulls_last=False)
    )
    got = result.column("source").to_pylist()
    if layout == "binary":
        got = [None if key is None else key.decode() for key in got]
    assert got == expected["source"].to_list()
    np.testing.assert_array_equal(result.column("value_count").to_numpy(), expected["count"].to_numpy())
    codes = np.array([-1 if key is None else sorted(set(WORDS)).index(key) for key in keys])
    for score in ("mean", "median"):
        np.testing.assert_array_equal(
            result.column(f"value_{score}").to_numpy(), stable_reference(codes, values, score)
        )


def test_string_keys_in_pandas_frames_drop_missing_keys_as_pandas_does(word_pairs):
    keys, values = word_pairs
    for dtype in ("str", "string[pyarrow]", "object", pd.ArrowDtype(pa.large_string())):
        frame = pd.DataFrame({"source": pd.array(keys, dtype=dtype), "value": values})
        result = pairscores.score_frame(frame, score="median")
        expected = frame.groupby("source").quantile(0.5, interpolation="higher")
        assert result["source"].tolist() == expected.index.tolist(), dtype
        assert result["source"].dtype == frame["source"].dtype
        np.testing.assert_array_equal(result["value"].to_numpy(), expected["value"].to_numpy(np.float32))


@pytest.mark.parametrize("library", ["pandas", "polars"])
def test_several_key_columns_of_mixed_kinds(rng, library):
    size = 30_000
    columns = {
        "city": rng.choice(np.array(["b", "a", "ç", "c"]), size),
        "day": rng.integers(-3, 3, size),
        "flag": rng.random(size) < 0.5,
        "value": rng.normal(size=size),
    }
    frame = pd.DataFrame(columns)
    frame.loc[rng.random(size) < 0.02, "city"] = None
    keys = ["city", "day", "flag"]
    if library == "pandas":
        result = pairscores.score_frame(frame, keys, "value", ["median", "count", "mean"])
        grouped = frame.groupby(keys)["value"]
        expected = pd.DataFrame(
            {
                "median": grouped.quantile(0.5, interpolation="higher"),
                "count": grouped.count(),
                "mean": grouped.agg(lambda values: exact_mean(values.dropna())),
            }
        )
        expected = expected.reset_index()
    else:
        frame = pl.from_pandas(frame)
        result = pairscores.score_frame(frame, keys, "value", ["median", "count", "mean"]).to_pandas()
        expected = (
            frame.group_by(keys)
            .agg(
                pl.col("value").quantile(0.5, "higher").alias("median"),
                pl.len().alias("count"),
                pl.col("value").drop_nulls().alias("mean"),
            )
            .sort(keys, nulls_last=False)
            .to_pandas()
        )
        expected["mean"] = [exact_mean(values) for values in expected["mean"]]
    assert list(result.columns) == [*keys, "value_median", "value_count", "value_mean"]
    for key in keys:
        assert result[key].tolist() == expected[key].tolist(), key
    np.testing.assert_array_equal(result["value_count"], expected["count"])
    np.testing.assert_array_equal(result["value_median"], expected["median"].to_numpy(np.float32))
    # Means and counts alone take the one pass by the columns' codes, the others a grouping: the same groups.
    alone = pairscores.score_frame(frame, keys, "value", ["mean", "count"])
    alone = alone if isinstance(alone, pd.DataFrame) else alone.to_pandas()
    for key in keys:
        assert alone[key].tolist() == expected[key].tolist(), key
    np.testing.assert_array_equal(alone["value_count"], expected["count"])
    np.testing.assert_array_equal(alone["value_mean"], expected["mean"].to_numpy(np.float32))
    np.testing.assert_array_equal(result["value_mean"], alone["value_mean"])


@pytest.mark.parametrize("spacing", [7919, 300])
def test_more_key_columns_than_one_word_holds_give_the_tuples_order(rng, spacing):
    """Six columns of about 6000 distinct values each have more combinations than 2^64 (wider than one word of
    codes), so their codes are renumbered on the way: hashed codes (values spread wide), and places in a range that
    most values of the range leave empty (values 300 apart, numbered by their range)."""
    size = 60_000
    keys = list("abcdef")
    columns = {name: rng.integers(0, 6000, size) * spacing for name in keys}
    frame = pl.DataFrame({**columns, "value": rng.normal(size=size)})
    result = pairscores.score_frame(frame, keys, "value", "median")
    expected = frame.group_by(keys).agg(pl.col("value").quantile(0.5, "higher")).sort(keys)
    assert result.select(keys).equals(expected.select(keys))
    np.testing.assert_array_equal(result["value"].to_numpy(), expected["value"].to_numpy().astype(np.float32))


class ArrowStream:
    """A frame of no known library that only exports an Arrow stream."""

    def __init__(self, table):
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


FRAME_KINDS = {
    "pandas": (lambda t: t.to_pandas(), pd.DataFrame),
    "polars": (pl.from_arrow, pl.DataFrame),
    "polars lazy": (lambda t: pl.from_arrow(t).lazy(), pl.LazyFrame),
    "pyarrow table": (lambda t: t, pa.Table),
    "pyarrow batch": (lambda t: t.combine_chunks().to_batches()[0], pa.Table),
    "duckdb": (lambda t: duckdb.connect().from_arrow(t), duckdb.DuckDBPyRelation),
    "arrow stream": (ArrowStream, pa.Table),
    "narwhals": (lambda t: nw.from_native(t.to_pandas()), nw.DataFrame),
    "narwhals stable": (lambda t: nw_stable.from_native(pl.from_arrow(t)), nw_stable.DataFrame),
    "narwhals lazy": (lambda t: nw.from_native(pl.from_arrow(t).lazy()), nw.LazyFrame),
    "narwhals over duckdb": (lambda t: nw.from_native(duckdb.connect().from_arrow(t)), nw.LazyFrame),
}


@pytest.mark.parametrize("kind", FRAME_KINDS)
def test_every_library_gets_its_own_kind_of_result(kind):
    table = pa.table({"cell": ["b", "a", "b", "c", "a"], "distance": [4.0, 1.0, -2.0, 8.0, -2.0], "x": [0] * 5})
    make, result_type = FRAME_KINDS[kind]
    result = pairscores.score_frame(make(table), "cell", "distance", ["mean", "median"])
    assert type(result) is result_type
    if isinstance(result, nw.LazyFrame):
        result = result.collect()
    if isinstance(result, nw.DataFrame):
        result = result.to_native()
    if isinstance(result, duckdb.DuckDBPyRelation):
        result = result.to_arrow_table()
    elif isinstance(result, pl.LazyFrame):
        result = result.collect()
    frame = result if isinstance(result, pd.DataFrame) else pd.DataFrame(pa.table(result).to_pydict())
    assert frame["cell"].tolist() == ["a", "b", "c"]
    np.testing.assert_array_equal(frame["distance_mean"], np.array([1.5, 3.0, 8.0], np.float32))
    np.testing.assert_array_equal(frame["distance_median"], np.array([1.0, 4.0, 8.0], np.float32))


def test_a_duckdb_result_lives_on_the_connection_of_its_input():
    connection = duckdb.connect()
    connection.execute("CREATE TABLE pairs AS SELECT * FROM (VALUES ('a', 1.0), ('a', -3.0), ('b', 2.0)) t(cell, d)")
    scores = pairscores.score_frame(connection.table("pairs"), "cell", "d")
    joined = connection.table("pairs").join(scores.set_alias("s"), "cell").order("cell, pairs.d")
    assert joined.fetchall() == [("a", -3.0, 2.0), ("a", 1.0, 2.0), ("b", 2.0, 2.0)]
    del scores
    gc.collect()  # the relation holds its scores
    assert connection.table("pairs").join(pairscores.score_frame(connection.table("pairs"), "cell", "d"), "cell")


def test_a_polars_lazy_frame_is_scored_when_collected_not_before():
    collected = []

    def counted(frame):
        collected.append(frame.height)
        return frame

    source = pl.LazyFrame({"cell": ["b", "a", "b"], "d": [4.0, 1.0, -2.0]})
    lazy = source.map_batches(counted, schema=source.collect_schema())
    result = pairscores.score_frame(lazy, "cell", "d", ["mean", "count"])
    assert collected == []
    assert result.collect_schema() == pl.Schema({"cell": pl.String, "d_mean": pl.Float32, "d_count": pl.Int64})
    assert result.collect().rows() == [("a", 1.0, 1), ("b", 3.0, 2)]
    assert collected == [3]
    with pytest.raises(TypeError, match="'cell' of dtype List"):  # the kinds are checked at once
        pairscores.score_frame(pl.LazyFrame({"cell": [[1]], "d": [1.0]}), "cell", "d")
    pending = pairscores.score_frame(pl.LazyFrame({"cell": [None], "d": [1.0]}), "cell", "d", missing="raise")
    with pytest.raises(ValueError, match="'cell' has a missing value at row 0"):
        pending.collect()


@pytest.mark.parametrize(
    ("kind", "key"),
    [
        ("mood", "['happy', 'sad', 'ok', NULL][1 + i % 4]"),  # declared, not alphabetical, order
        ("ENUM('z', 'a')", "['a', 'z'][1 + i % 2]"),
        ("HUGEINT", "(i % 7 - 3)::HUGEINT * (170141183460469231731687303715884105727 // 3)"),  # past 2^64
        ("UUID", "('00000000-0000-0000-0000-00000000000' || (i % 5))::UUID"),
    ],
)
def test_duckdb_keys_come_back_in_their_own_type_and_duckdb_order(kind, key):
    connection = duckdb.connect()
    connection.execute("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')")
    connection.execute(f"CREATE TABLE pairs AS SELECT ({key})::{kind} AS k, i * 0.5 AS value FROM range(40) t(i)")
    relation = connection.table("pairs")
    result = pairscores.score_frame(relation, "k", "value", "count")
    assert result.types[0] == relation.types[0]
    expected = connection.sql("SELECT k, count(value) FROM pairs GROUP BY k ORDER BY k NULLS FIRST").fetchall()
    assert result.fetchall() == expected


def test_arrow_input_skips_null_values_keeps_nan_and_puts_null_keys_first():
    table = pa.table(
        {
            "source": pa.array([2, None, 2, 1, None, 1], pa.int64()),
            "value": pa.array([1.0, 5.0, None, float("nan"), 3.0, 2.0]),
        }
    )
    result = pairscores.score_frame(table, score=["mean", "count"])
    assert result.column("source").to_pylist() == [None, 1, 2]
    np.testing.assert_array_equal(result.column("value_count").to_numpy(), [2, 2, 1])
    np.testing.assert_array_equal(result.column("value_mean").to_numpy(), np.array([4.0, np.nan, 1.0], np.float32))
    strings = pairscores.score_frame(table.set_column(0, "source", pa.array(["b", None, "b", "a", None, "a"])))
    assert strings.column("source").to_pylist() == [None, "a", "b"]


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_means_of_unsorted_sources_have_the_bits_of_the_sorted_path(rng, threads):
    """Values whose magnitudes span sixty orders show any change in the order of summation."""
    size = 300_000
    keys = rng.integers(0, 5000, size) * 3 - 7000
    values = np.where(rng.random(size) < 0.5, -1, 1) * 10.0 ** rng.uniform(-30, 30, size)
    sources, means = pairscores.score_indexed(values, keys, "mean", threads=threads)
    np.testing.assert_array_equal(sources, np.unique(keys))
    np.testing.assert_array_equal(means, stable_reference(keys - keys.min(), values, "mean"))
    frame = pd.DataFrame({"source": keys.astype(np.float64), "value": values})
    frame.loc[rng.random(size) < 0.1, "value"] = np.nan
    result = pairscores.score_frame(frame, threads=threads)
    kept = frame.dropna()
    np.testing.assert_array_equal(
        result["value"].to_numpy(), stable_reference(kept["source"].to_numpy() + 7000, kept["value"].to_numpy(), "mean")
    )


# Integer keys as (how many are drawn from, the step between them): ranges narrow enough for a thread to find each
# key's first row as it reads which are present, with every key present or most absent, and wider ones with few keys
# or many.
INTEGER_SPANS = {
    "narrow, every key present": (1_000, 1),
    "narrow, most keys absent": (3_000, 7),
    "wide, few keys": (2_000, 1_499),
    "wide, many keys": (3_000_000, 1),
}


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("span", INTEGER_SPANS)
def test_one_integer_key_column_groups_as_a_stable_sort(rng, span, threads):
    """Arrow puts the null keys' group first; pandas drops their rows. Either way every group's key is its first
    row's, and its scores are those of the rows in order."""
    spread, step = INTEGER_SPANS[span]
    size = 700_000 if spread > 100_000 else 200_000
    keys = rng.integers(0, spread, size) * step - 1000
    nulls = rng.random(size) < 0.02
    values = rng.normal(size=size)
    distinct, inverse = np.unique(keys[~nulls], return_inverse=True)
    codes = np.zeros(size, np.int64)
    codes[~nulls] = inverse + 1
    table = pa.table({"k": pa.array(keys, mask=nulls), "v": values})
    grouped = pairscores.score_frame(table, "k", "v", ["median", "count"], threads=threads)
    assert grouped.column("k").to_pylist() == [None, *distinct.tolist()]
    np.testing.assert_array_equal(grouped.column("v_median").to_numpy(), stable_reference(codes, values, "median"))
    np.testing.assert_array_equal(grouped.column("v_count").to_numpy(), np.bincount(codes))
    frame = pd.DataFrame({"k": pd.array(np.where(nulls, None, keys), dtype="Int64"), "v": values})
    dropped = pairscores.score_frame(frame, "k", "v", ["median", "count"], threads=threads)
    np.testing.assert_array_equal(dropped["k"].to_numpy(), distinct)
    np.testing.assert_array_equal(
        dropped["v_median"].to_numpy(), stable_reference(codes[~nulls] - 1, values[~nulls], "median")
    )
    np.testing.assert_array_equal(dropped["v_count"].to_numpy(), np.bincount(inverse))


@pytest.mark.parametrize(
    "keys",
    [[2**64 - 1, 5, 2**64 - 1, None, 2**63], [2**64 - 1, 5, 7, 5, 2**63 - 1]],
    ids=["past int64, one missing", "past int64, the rest small"],
)
@pytest.mark.parametrize("second", [False, True], ids=["alone", "beside a string key"])
def test_python_ints_past_int64_in_an_object_column_group_as_pandas_groups_them(keys, second):
    frame = pd.DataFrame({"source": pd.Series(keys, dtype=object), "value": [1.0, 2.0, 4.0, 8.0, 16.0]})
    sources = ["source"]
    if second:
        frame["word"] = ["b", "a", "b", "a", "a"]
        sources.append("word")
    result = pairscores.score_frame(frame, sources, "value", ["mean", "count"])
    expected = frame.groupby(sources)["value"].agg(["mean", "count"]).reset_index()
    assert result[sources].values.tolist() == expected[sources].values.tolist()
    np.testing.assert_array_equal(result["value_mean"], expected["mean"].astype(np.float32))
    np.testing.assert_array_equal(result["value_count"], expected["count"])


FIXED_WIDTH_KEYS = {
    "fixed_size_binary": lambda r: pa.array([None if k == 7 else bytes([k % 5, 255 - k]) for k in r], pa.binary(2)),
    "decimal128": lambda r: pa.array([decimal.Decimal(int(k) - 20) / 4 for k in r], pa.decimal128(10, 2)),
    # past 2^128, both signs, one bit of scale
    "decimal256": lambda r: pa.array(
        [None if k == 7 else decimal.Decimal(int(k) - 20) * 10**40 + decimal.Decimal("0.5") for k in r],
        pa.decimal256(60, 1),
    ),
}


@pytest.mark.parametrize("kind", list(FIXED_WIDTH_KEYS))
def test_fixed_size_binary_and_decimal_keys_group_and_sort_as_pyarrow_does(rng, kind):
    keys = FIXED_WIDTH_KEYS[kind](rng.integers(0, 40, 3000))
    table = pa.table({"k": keys, "v": rng.normal(size=len(keys)).astype(np.float32)})
    result = pairscores.score_frame(table, "k", "v", ["count", ("quantile", 0), ("quantile", 1)])
    expected = table.group_by("k", use_threads=False).aggregate([("v", "count"), ("v", "min"), ("v", "max")])
    # pairscores puts the null key first
    ordered = expected.drop_null().sort_by("k")
    expected = pa.concat_tables([expected.filter(pc.is_null(expected["k"])), ordered])
    assert result.schema.field("k").type == keys.type
    assert result["k"].to_pylist() == expected["k"].to_pylist()
    assert result["v_count"].to_pylist() == expected["v_count"].to_pylist()
    assert result["v_q0.0"].to_pylist() == expected["v_min"].to_pylist()
    assert result["v_q1.0"].to_pylist() == expected["v_max"].to_pylist()


def test_keys_that_cannot_be_keys_are_refused_naming_the_column():
    for frame in (
        pa.table({"source": pa.array([[1], [2]]), "value": [1.0, 2.0]}),
        pd.DataFrame({"source": [[1], [2]], "value": [1.0, 2.0]}),
        # pyarrow would read b"a" and "a" as one key, which pandas keeps apart
        pd.DataFrame({"source": [b"a", "a"], "value": [1.0, 2.0]}),
        pd.DataFrame({"source": pd.Series([-1, 2**63], dtype=object), "value": [1.0, 2.0]}),
    ):
        with pytest.raises(TypeError, match=r"column 'source'.* cannot be a key"):
            pairscores.score_frame(frame)
    with pytest.raises(TypeError, match="column 'value' must hold real numbers"):
        pairscores.score_frame(pa.table({"source": [1, 2], "value": ["a", "b"]}))
    with pytest.raises(ValueError, match=r"source columns .* more than once"):
        pairscores.score_frame(pa.table({"source": [1, 2], "value": [1.0, 2.0]}), ["source", "source"])
