"""The face for people against the module on the same inputs: conversions, errors, splitting, frames."""

import subprocess
import sys

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
import scipy.sparse
from conftest import VIEWS, read_in_place_views

import pairscores
import scores
from pairscores import _arrays
from pairscores._statistics import statistic_of

DATA = np.array([1, -2, 4, 0, 2, 7], dtype=np.float32)
SOURCES = np.array([3, 3, 5, 5, 5, 9], dtype=np.int32)


def module_scores(data, source_indexes, score):
    rounded, result = scores._score_indexed(
        np.asarray(data, np.float32), np.asarray(source_indexes, np.int32), score, 2
    )
    return rounded, result


@pytest.mark.parametrize("score", ["mean", "median"])
@pytest.mark.parametrize(
    ("data", "source_indexes"),
    [
        (DATA, SOURCES),
        (DATA.astype(np.float64), SOURCES.astype(np.int64)),
        (DATA.astype(np.int16), SOURCES.astype(np.uint8)),
        (DATA != 0, SOURCES.astype(np.uint32)),
        (DATA.tolist(), SOURCES.tolist()),
    ],
    ids=["float32_int32", "float64_int64", "int16_uint8", "bool_uint32", "lists"],
)
def test_score_indexed_converts_like_the_module_would(data, source_indexes, score):
    sources, result = pairscores.score_indexed(data, source_indexes, score, threads=1)
    rounded, expected = module_scores(np.asarray(data).astype(np.float32), SOURCES, score)
    # Sources keep a dtype of 32 bits or more; narrower ones come back as int32.
    given = np.asarray(source_indexes).dtype
    assert sources.dtype == (np.int32 if given.itemsize < 4 else given)
    assert result.dtype == np.float32
    np.testing.assert_array_equal(sources, rounded.astype(np.int32))
    np.testing.assert_array_equal(result, expected)


def test_float64_is_computed_in_float32():
    values = np.array([0.1, 0.2, 1e-50, 3.0000001], np.float64)
    expected = scores._score_indexed(values.astype(np.float32), np.zeros(4, np.int32), "mean", 1)[1]
    np.testing.assert_array_equal(pairscores.score_indexed(values, np.zeros(4, np.int64))[1], expected)


def test_sources_past_two_to_the_twenty_four_come_back_exact():
    source_indexes = np.array([-(2**31), 2**24 + 1, 2**24 + 1, 2**31 - 1], np.int64)
    sources, result = pairscores.score_indexed([1, 2, 3, 4], source_indexes)
    np.testing.assert_array_equal(sources, [-(2**31), 2**24 + 1, 2**31 - 1])
    np.testing.assert_array_equal(result, [1, 2.5, 4])


def test_threads_default_to_the_cpus_of_this_process(monkeypatch):
    monkeypatch.setattr(_arrays.os, "sched_getaffinity", lambda pid: {0, 1, 2})
    assert _arrays.resolve_threads(None) == 3
    assert _arrays.resolve_threads(np.int64(2)) == 2


REFUSED = [
    ({"data": DATA.astype(np.complex64)}, TypeError, "real numbers.*complex64"),
    ({"data": np.array(["a"] * 6)}, TypeError, "real numbers.*<U1"),
    ({"data": DATA.astype(object)}, TypeError, "real numbers.*object"),
    ({"data": np.zeros(6, "datetime64[s]")}, TypeError, "real numbers.*datetime64"),
    ({"source_indexes": SOURCES.astype(np.float32)}, TypeError, "integers.*float32"),
    ({"source_indexes": SOURCES != 0}, TypeError, "integers.*bool"),
    ({"data": DATA[:5]}, ValueError, "5 values and 6 source indexes"),
    ({"data": DATA.reshape(2, 3)}, ValueError, "one-dimensional.*\\(2, 3\\)"),
    ({"score": "Mean"}, ValueError, "'mean', 'median', 'count' or .*'Mean'"),
    ({"score": b"mean"}, TypeError, "score must be 'mean', 'median'"),
    ({"threads": 0}, ValueError, "at least 1, got 0"),
    ({"threads": 2.0}, TypeError, "int or None, got float"),
    ({"threads": True}, TypeError, "int or None, got bool"),
]


@pytest.mark.parametrize(("arguments", "error", "message"), REFUSED, ids=[m for _, _, m in REFUSED])
def test_score_indexed_refuses_with_a_message(arguments, error, message):
    call = {"data": DATA, "source_indexes": SOURCES, "score": "mean", "threads": 2} | arguments
    with pytest.raises(error, match=message):
        pairscores.score_indexed(call.pop("data"), call.pop("source_indexes"), call.pop("score"), **call)


def test_empty_pair_list_gives_empty_results():
    sources, result = pairscores.score_indexed([], np.array([], np.int64))
    assert sources.dtype == np.int64
    assert sources.size == 0
    assert result.dtype == np.float32
    assert result.size == 0


@pytest.mark.parametrize("score", ["mean", "median"])
@pytest.mark.parametrize("max_pairs", [1, 2, 3, 7, 1000])
def test_split_calls_give_what_one_call_gives(rng, score, max_pairs):
    lengths = np.array([1, 1, 2, 1, 7, 3, 1, 1, 5])
    lengths = lengths[lengths <= max_pairs]
    source_indexes = np.repeat(np.arange(lengths.size, dtype=np.int32) * 3 - 4, lengths)
    data = rng.normal(size=source_indexes.size).astype(np.float32)
    sources, (result,) = _arrays.score_sorted(data, source_indexes, [statistic_of(score)], 2, max_pairs=max_pairs)
    rounded, expected = module_scores(data, source_indexes, score)
    np.testing.assert_array_equal(sources, rounded.astype(np.int32))
    np.testing.assert_array_equal(result, expected)


def test_split_refuses_a_source_longer_than_one_call_and_unsorted_cuts():
    with pytest.raises(ValueError, match="source 1 has more than 3 pairs"):
        _arrays.score_sorted(np.ones(6, np.float32), np.array([0, 1, 1, 1, 1, 2], np.int32), "mean", 1, max_pairs=3)
    with pytest.raises(ValueError, match=r"non-decreasing.*source_indexes\[2\] = 0"):
        _arrays.score_sorted(np.ones(4, np.float32), np.array([0, 1, 0, 2], np.int32), "mean", 1, max_pairs=2)


@pytest.mark.parametrize("score", ["mean", "median"])
def test_score_exhaustive_infers_the_sources(rng, score):
    data = rng.normal(size=45)
    expected = scores._score_exhaustive(data.astype(np.float32), 10, score, 2)
    np.testing.assert_array_equal(pairscores.score_exhaustive(data, score), expected)
    np.testing.assert_array_equal(pairscores.score_exhaustive(data, score, sources_size=10, threads=1), expected)


@pytest.mark.parametrize(
    ("data", "sources_size", "expected"),
    [(np.empty(0), 0, []), (np.empty(0), 1, [np.nan]), (np.array([-3.0]), None, [3.0, 3.0])],  # one source: no pairs
)
def test_score_exhaustive_few_sources(data, sources_size, expected):
    np.testing.assert_array_equal(pairscores.score_exhaustive(data, sources_size=sources_size), expected)


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"data": np.ones(4)}, ValueError, "4 is no such length"),
        ({"data": np.ones(0)}, ValueError, "pass sources_size"),
        ({"data": np.ones(6), "sources_size": 5}, ValueError, "5 sources have 10 pairs, but data holds 6"),
        ({"data": np.ones(6), "sources_size": -1}, ValueError, "at least 0"),
        ({"data": np.ones(6), "sources_size": 4.0}, TypeError, "sources_size must be an int"),
        ({"data": np.ones(6, np.complex128)}, TypeError, "real numbers"),
        ({"data": np.ones(6), "score": "max"}, ValueError, "score must be 'mean', 'median'"),
    ],
)
def test_score_exhaustive_refuses_with_a_message(arguments, error, message):
    with pytest.raises(error, match=message):
        pairscores.score_exhaustive(**arguments)


def pair_frame(rng, size=2000, sorted_sources=False):
    sources = rng.integers(-50, 300, size)
    if sorted_sources:
        sources.sort()
    return pd.DataFrame({"node": sources, "weight": rng.normal(size=size)})


def expected_frame_scores(frame, score):
    """The module on the pairs sorted stably by source."""
    ordered = frame.sort_values("node", kind="stable")
    rounded, result = scores._score_indexed(
        ordered["weight"].to_numpy(np.float32), ordered["node"].to_numpy(np.int32), score, 2
    )
    return rounded.astype(np.int64), result


@pytest.mark.parametrize("score", ["mean", "median"])
@pytest.mark.parametrize("sorted_sources", [True, False], ids=["sorted", "unsorted"])
@pytest.mark.parametrize("library", ["pandas", "polars"])
def test_score_frame(rng, library, sorted_sources, score):
    frame = pair_frame(rng, sorted_sources=sorted_sources)
    sources, expected = expected_frame_scores(frame, score)
    given = frame if library == "pandas" else pl.from_pandas(frame)
    result = pairscores.score_frame(given, "node", "weight", score)
    assert type(result) is type(given)
    assert list(result.columns) == ["node", "weight"]
    if library == "pandas":
        assert result["node"].dtype == np.int64
        pd.testing.assert_frame_equal(result, pd.DataFrame({"node": sources, "weight": expected}))
    else:
        assert result.schema == {"node": pl.Int64, "weight": pl.Float32}
        np.testing.assert_array_equal(result["node"].to_numpy(), sources)
        np.testing.assert_array_equal(result["weight"].to_numpy(), expected)


def test_score_frame_keeps_the_source_dtype():
    frame = pd.DataFrame({"source": np.array([2, 1], np.uint16), "value": [1.0, 2.0]})
    assert pairscores.score_frame(frame)["source"].dtype == np.uint16


def pandas_pairs(**columns):
    return pd.DataFrame({"source": [2, 1, 2], "value": [1.0, 2.0, 3.0], **columns})


def polars_pairs(**columns):
    return pl.DataFrame({"source": [2, 1, 2], "value": [1.0, 2.0, 3.0], **columns})


class ArrowStream:
    """Any library's object that hands over its data as an Arrow stream, and nothing else."""

    def __init__(self, data):
        self.data = data

    def __arrow_c_stream__(self, requested_schema=None):
        return self.data.__arrow_c_stream__(requested_schema)


BOTH = ["mean", "median"]
SOURCE_CLASH = "'value_mean' would take the name of the source"
STRUCT = pd.ArrowDtype(pa.struct([("a", pa.int64())]))
FRAME_REFUSALS = [
    (pandas_pairs(), {"source": "target"}, ValueError, "no column 'target'"),
    (pandas_pairs(value=[1.0, None, 2.0]), {"missing": "raise"}, ValueError, "'value' has a missing value at row 1"),
    (polars_pairs(source=[1, None, 2]), {"missing": "raise"}, ValueError, "'source' has a missing value at row 1"),
    (pandas_pairs(), {"missing": "drop"}, ValueError, "missing must be 'skip' or 'raise'"),
    # Name clashes: a source named like a score column, a source that is a value, a value twice, duplicate columns.
    (
        pandas_pairs(value_mean=[0, 0, 1]),
        {"source": "value_mean", "score": ["mean", "median"]},
        ValueError,
        "'value_mean' would take the name of the source",
    ),
    (
        polars_pairs(value_mean=[0, 0, 1]),
        {"source": "value_mean", "score": ["mean", "median"]},
        ValueError,
        "'value_mean' would take the name of the source",
    ),
    (pandas_pairs(), {"value": "source"}, ValueError, "'source' cannot be both the source and a value"),
    (polars_pairs(), {"value": ["value", "source"]}, ValueError, "'source' cannot be both the source and a value"),
    (pandas_pairs(), {"value": ["value", "value"]}, ValueError, "'value_mean' would take the name of another score"),
    (pd.DataFrame([[1, 2.0, 3.0]], columns=["source", "value", "value"]), {}, ValueError, "2 columns named 'value'"),
    (pd.DataFrame([[1, 1, 3.0]], columns=["source", "source", "value"]), {}, ValueError, "2 columns named 'source'"),
    # Values that are not real numbers, in the column's own words.
    (pandas_pairs(value=["a", "b", "c"]), {}, TypeError, "column 'value' must hold real numbers"),
    (pandas_pairs(value=["1", "2", "3"]), {}, TypeError, "column 'value' must hold real numbers"),
    (pandas_pairs(value=np.array([1, 2, 3], np.complex128)), {}, TypeError, "column 'value' must hold real numbers"),
    (pandas_pairs(value=pd.to_datetime(["2026-01-01"] * 3)), {}, TypeError, "column 'value' must hold real numbers"),
    (pandas_pairs(value=pd.to_timedelta([1, 2, 3], unit="s")), {}, TypeError, "column 'value' must hold real numbers"),
    (pandas_pairs(value=pd.Categorical([1.0, 2.0, 1.0])), {}, TypeError, "column 'value' must hold real numbers"),
    (polars_pairs(value=["a", "b", "c"]), {}, TypeError, "column 'value' must hold real numbers"),
    # Arguments of the wrong kind, and keys no library can sort.
    (pandas_pairs(), {"value": 5}, TypeError, "value must be a column name"),
    (pandas_pairs(), {"value": []}, TypeError, "value must be a column name"),
    (pandas_pairs(), {"score": None}, TypeError, "score must be .mean., .median., .count."),
    (pandas_pairs(), {"score": []}, ValueError, "or a non-empty list of them"),
    (pandas_pairs(source=[[1], [2], [1]]), {}, TypeError, "column 'source' of dtype object cannot be a key"),
    (
        pandas_pairs(source=pd.Series([{"a": 1}] * 3, dtype=pd.ArrowDtype(pa.struct([("a", pa.int64())])))),
        {},
        TypeError,
        "column 'source' of dtype struct",
    ),
    (
        polars_pairs(source=pl.Series([object(), object(), 1], dtype=pl.Object)),
        {},
        TypeError,
        "'source' of dtype Object cannot be a key",
    ),
    (np.ones((2, 2)), {}, TypeError, r"an object with __arrow_c_stream__, got numpy\.ndarray"),
    # Bytes are no list of scores, and a column is no frame, though each has what pyarrow would read.
    (pandas_pairs(), {"score": b"mean"}, TypeError, r"score must be .*, got b'mean'"),
    (pl.Series("source", [1, 2]), {}, TypeError, r"got the column polars\.series\.series\.Series"),
    (pa.chunked_array([[1, 2]]), {}, TypeError, r"got the column pyarrow\.lib\.ChunkedArray"),
    (
        ArrowStream(pa.chunked_array([[1, 2]])),
        {},
        TypeError,
        r"frame must export a stream of rows .*, got .*ArrowStream",
    ),
]


@pytest.mark.parametrize(("frame", "arguments", "error", "message"), FRAME_REFUSALS, ids=[r[3] for r in FRAME_REFUSALS])
def test_score_frame_refuses_with_the_argument_or_column_named(frame, arguments, error, message):
    with pytest.raises(error, match=message):
        pairscores.score_frame(frame, **arguments)


def test_values_of_nothing_but_nulls_score_nan_and_128_bit_keys_group():
    result = pairscores.score_frame(polars_pairs(value=pl.Series([None, None, None], dtype=pl.Null)))
    np.testing.assert_array_equal(result["value"].to_numpy(), [np.nan, np.nan])
    keys = pl.Series([2**100, -5, None, 2**100, 7], dtype=pl.Int128)
    frame = pl.DataFrame({"source": keys, "value": [1.0, 2.0, 3.0, -5.0, 4.0]})
    result = pairscores.score_frame(frame, score="median")
    expected = frame.group_by("source").agg(pl.col("value").quantile(0.5, "higher").cast(pl.Float32)).sort("source")
    assert result.schema == expected.schema
    assert result.to_dicts() == expected.to_dicts()


def test_importing_pairscores_needs_neither_dask_nor_frames():
    import subprocess
    import sys

    code = (
        "import sys\n"
        "for name in ('dask', 'distributed', 'pandas', 'polars', 'scipy'): sys.modules[name] = None\n"
        "import pairscores\n"
        "print(pairscores.score_indexed([1.0, 2.0], [0, 0])[1][0])\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=120)
    assert run.stdout.strip() == "1.5"


@pytest.mark.parametrize("view", VIEWS)
def test_every_entry_reads_any_view_of_a_native_dtype(rng, tmp_path, view):
    """Read-only, memory-mapped and Fortran-order inputs of float32 and int32, past the calls that keep the lock."""
    size = 70_000
    sources = rng.integers(0, 3000, size).astype(np.int32)
    values = rng.normal(size=size).astype(np.float32)
    indptr = np.arange(0, size + 1, 10, dtype=np.int32)
    columns = np.zeros(size, np.int32)
    seen = {
        name: read_in_place_views(array, tmp_path)[view]
        for name, array in [("sources", sources), ("values", values), ("indptr", indptr), ("columns", columns)]
    }

    def calls(sources, values, indptr, columns):
        matrix = scipy.sparse.csr_array((values, columns, indptr), shape=(indptr.size - 1, 1))
        frame = pd.DataFrame({"source": sources, "value": values}, copy=False)
        return [
            pairscores.score_indexed(values, sources, "median"),
            pairscores.score_exhaustive(values[: 300 * 299 // 2], "median"),
            pairscores.score_rows(matrix, "median"),
            pairscores.score_frame(frame, score=["mean", "median"]),
        ]

    indexed, *rest = calls(**seen)
    expected_indexed, *expected_rest = calls(sources, values, indptr, columns)
    for part, expected_part in zip(indexed, expected_indexed, strict=True):
        np.testing.assert_array_equal(part, expected_part)
    np.testing.assert_array_equal(rest[0], expected_rest[0])
    np.testing.assert_array_equal(rest[1], expected_rest[1])
    pd.testing.assert_frame_equal(rest[2], expected_rest[2])


def list_entries():
    """Each array entry, called on the same pairs (a source's row of a sparse matrix, and the sources of a
    condensed pair vector), with any score or list of scores."""
    rng = np.random.default_rng(7)
    values = rng.normal(size=200).astype(np.float32)
    source_indexes = rng.integers(0, 13, 200)
    matrix = scipy.sparse.csr_array((values, (source_indexes, np.arange(200))), shape=(13, 200))
    condensed = rng.normal(size=21 * 20 // 2)
    return {
        "score_indexed": lambda score: pairscores.score_indexed(values, source_indexes, score)[1],
        "score_rows": lambda score: pairscores.score_rows(matrix, score),
        "score_exhaustive": lambda score: pairscores.score_exhaustive(condensed, score, threads=3),
    }


@pytest.mark.parametrize("entry", ["score_indexed", "score_rows", "score_exhaustive"])
def test_array_entries_take_a_list_of_scores_as_a_dict_of_each_ones_result(entry):
    call = list_entries()[entry]
    listed = ["count", "mean", ("quantile", 0.9), "median"]
    result = call(listed)
    assert list(result) == ["count", "mean", "q0.9", "median"]
    for name, score in zip(result, listed, strict=True):
        alone = call(score)
        assert result[name].dtype == alone.dtype == (np.int64 if score == "count" else np.float32)
        np.testing.assert_array_equal(result[name], alone)
    assert list(call(("median",))) == ["median"]  # a tuple of one score is a list too
    with pytest.raises(ValueError, match="score 'mean' is listed 2 times"):
        call(["mean", "median", "mean"])
    with pytest.raises(ValueError, match="a non-empty list"):
        call([])


def test_an_empty_list_of_pairs_gives_the_empty_result():
    sources, result = pairscores.score_indexed([], [])
    assert (sources.dtype, sources.size, result.dtype, result.size) == (np.int64, 0, np.float32, 0)
    _, results = pairscores.score_indexed([], [], ["median", "count"])
    assert {name: (array.dtype, array.size) for name, array in results.items()} == {
        "median": (np.float32, 0),
        "count": (np.int64, 0),
    }
    # An array says its dtype: an empty float64 array is still no integers.
    with pytest.raises(TypeError, match="must hold integers"):
        pairscores.score_indexed(np.array([]), np.array([]))


@pytest.mark.parametrize(
    ("blocked", "call", "extra"),
    [
        ("pyarrow", "pairscores.score_frame(pd.DataFrame({'source': ['a'], 'value': [1.0]}))", "frames"),
        ("pyarrow", "pairscores.score_file('pairs.csv')", "files"),
        ("tqdm", "pairscores.score_file('pairs.csv', progress=True)", "files"),
        ("scipy", "pairscores.score_rows(None)", "sparse"),
    ],
)
def test_a_missing_optional_library_names_its_extra(tmp_path, blocked, call, extra):
    (tmp_path / "pairs.csv").write_text("source,value\na,1.0\n")
    # Its import fails, as where it is not installed.
    script = f"import sys\nimport pandas as pd\nsys.modules[{blocked!r}] = None\nimport pairscores\n{call}\n"
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert f"pip install 'pairscores[{extra}]'" in done.stderr.splitlines()[-1], done.stderr
