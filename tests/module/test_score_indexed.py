import subprocess
import sys
import textwrap

import numpy as np
import pytest
from conftest import REFERENCES, assert_scores_match, run_starts
from hypothesis import given, settings
from hypothesis import strategies as st

import scores

DATA = np.array([1, -2, 4, 0, 2, 7], dtype=np.float32)
SOURCES = np.array([3, 3, 5, 5, 5, 9], dtype=np.int32)


def score_indexed(data=DATA, source_indexes=SOURCES, score="mean", process_num=2):
    return scores._score_indexed(data, source_indexes, score, process_num)


def reference_scores(data, source_indexes, score):
    starts = run_starts(source_indexes)
    ends = np.append(starts[1:], len(source_indexes))
    reference = REFERENCES[score]
    return (
        source_indexes[starts].astype(np.float32),
        np.array([reference(data[s:e]) for s, e in zip(starts, ends, strict=True)], dtype=np.float32),
    )


@pytest.mark.parametrize(("score", "expected"), [("mean", [1.5, 2.0, 7.0]), ("median", [1.0, 2.0, 7.0])])
def test_worked_example(score, expected):
    sources, result = score_indexed(score=score)
    assert sources.dtype == np.float32
    assert result.dtype == np.float32
    np.testing.assert_array_equal(sources, [3, 5, 9])
    np.testing.assert_array_equal(result, expected)


ACCEPTED = {
    "float32_in_place": {},
    "list_of_floats": {"data": DATA.tolist()},
    "non_contiguous_float32": {"data": np.repeat(DATA, 2)[::2]},
    "float16_data": {"data": DATA.astype(np.float16)},
    "int16_data": {"data": DATA.astype(np.int16)},
    "bool_data": {"data": DATA != 0},
    "int16_indexes": {"source_indexes": SOURCES.astype(np.int16)},
    "uint8_indexes": {"source_indexes": SOURCES.astype(np.uint8)},
    "list_indexes": {"source_indexes": SOURCES.tolist()},
    "bytes_score": {"score": b"mean"},
    "bytearray_score": {"score": bytearray(b"mean")},
    "numpy_int64_process_num": {"process_num": np.int64(2)},
    "numpy_float32_process_num_truncates": {"process_num": np.float32(2.9)},
    "bool_process_num": {"process_num": True},
}

REFUSED = {
    "float64_data": {"data": DATA.astype(np.float64)},
    "int32_data": {"data": DATA.astype(np.int32)},
    "int64_data": {"data": DATA.astype(np.int64)},
    "object_data": {"data": object()},
    "int64_indexes": {"source_indexes": SOURCES.astype(np.int64)},
    "uint32_indexes": {"source_indexes": SOURCES.astype(np.uint32)},
    "float32_indexes": {"source_indexes": SOURCES.astype(np.float32)},
    "int_score": {"score": 1},
    "unencodable_score": {"score": "\ud800"},
    "float_process_num": {"process_num": 2.0},
    "large_process_num": {"process_num": 2**31},
    "none_process_num": {"process_num": None},
}


@pytest.mark.parametrize("arguments", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_arguments(arguments):
    sources, result = score_indexed(**arguments)
    np.testing.assert_array_equal(sources, [3, 5, 9])
    expected = reference_scores(np.asarray(arguments.get("data", DATA), dtype=np.float32), SOURCES, "mean")[1]
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("arguments", REFUSED.values(), ids=REFUSED.keys())
def test_refused_arguments(arguments):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        score_indexed(**arguments)


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f(DATA, SOURCES, "mean", process_num=2),
        lambda f: f(DATA, SOURCES, "mean", 2, extra=1),
        lambda f: f(DATA, SOURCES, "mean"),
        lambda f: f(DATA, SOURCES, "mean", 2, 2),
    ],
    ids=["keyword", "extra_keyword", "three_arguments", "five_arguments"],
)
def test_only_four_positional_arguments(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(scores._score_indexed)


def test_docstring_is_the_recorded_signature():
    assert scores._score_indexed.__doc__.startswith(
        "_score_indexed(arg0: numpy.ndarray[numpy.float32], arg1: numpy.ndarray[numpy.int32], arg2: str, "
        "arg3: int) -> tuple[numpy.ndarray[numpy.float32], numpy.ndarray[numpy.float32]]"
    )


EMPTY = np.array([], dtype=np.int32)


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"process_num": 0}, RuntimeError, "^Process number error$"),
        ({"process_num": -3}, RuntimeError, "^Process number error$"),
        ({"source_indexes": EMPTY, "process_num": 4}, RuntimeError, "^Process number error$"),
        # The thread count is checked before the lengths.
        ({"data": DATA[:2], "process_num": 0}, RuntimeError, "^Process number error$"),
        ({"data": DATA[:5]}, ValueError, r"data has 5 elements, fewer than the 6 pairs"),
        ({"source_indexes": np.array([3, 3, 5, 4, 5, 9], np.int32)}, ValueError, r"source_indexes\[3\] = 4"),
        ({"source_indexes": np.array(3, np.int32)}, ValueError, "at least one dimension"),
        ({"source_indexes": 3}, ValueError, "at least one dimension"),
        ({"source_indexes": np.zeros((6, 0), np.int32)}, ValueError, "0 elements, fewer than its first extent 6"),
        ({"source_indexes": np.zeros((2**31, 0), np.int32)}, ValueError, "more than the largest supported"),
    ],
    ids=[
        "zero_threads",
        "negative_threads",
        "empty_input",
        "threads_checked_first",
        "short_data",
        "decreasing_sources",
        "zero_dimensional_array",
        "zero_dimensional_int",
        "first_extent_beyond_elements",
        "first_extent_too_large",
    ],
)
def test_errors(arguments, error, message):
    with pytest.raises(error, match=message):
        score_indexed(**arguments)


@pytest.mark.parametrize("score", ["Mean", "max", "", "mean\0"])
def test_unknown_score_gives_sources_and_nan(score):
    sources, result = score_indexed(score=score)
    np.testing.assert_array_equal(sources, [3, 5, 9])
    assert result.shape == (3,)
    assert np.isnan(result).all()


@pytest.mark.parametrize(
    ("data", "source_indexes", "score", "expected_sources", "expected_scores"),
    [
        ([2.5], [7], "median", [7], [2.5]),
        ([1, -2, 4], [-1, -1, 0], "mean", [-1, 0], [1.5, 4]),
        ([1, -2], [0, 0], "median", [0], [1]),
        ([1, 2, 3, 100], [0, 0, 0], "mean", [0], [2]),
        ([0, 0], [2**24 + 1, 2**24 + 3], "mean", [2**24, 2**24 + 4], [0, 0]),
        ([np.nan, 5, 1], [0, 0, 0], "median", [0], [5]),
        ([np.nan, 5], [0, 0], "median", [0], [np.nan]),
        ([np.nan, 5, -np.inf], [0, 0, 1], "mean", [0, 1], [np.nan, np.inf]),
    ],
    ids=[
        "single_pair",
        "negative_sources",
        "upper_median",
        "longer_data_ignored",
        "sources_rounded_to_float32",
        "nan_sorts_last",
        "nan_is_upper_middle",
        "nan_and_infinity_in_mean",
    ],
)
def test_edge_cases(data, source_indexes, score, expected_sources, expected_scores):
    sources, result = score_indexed(np.array(data, np.float32), np.array(source_indexes, np.int32), score, 100)
    np.testing.assert_array_equal(sources, np.array(expected_sources, np.float32))
    np.testing.assert_array_equal(result, np.array(expected_scores, np.float32))


def test_multidimensional_arrays_are_read_flat_up_to_the_first_extent():
    source_indexes = np.array([[0, 0], [1, 2]], np.int32)  # first extent 2: reads 0, 0
    data = np.array([[3, -5], [7, 9]], np.float32)
    sources, result = score_indexed(data, source_indexes, "mean", 2)
    np.testing.assert_array_equal(sources, [0])
    np.testing.assert_array_equal(result, [4])


def random_pairs(rng, run_count, longest_run):
    lengths = rng.integers(1, longest_run + 1, run_count)
    source_indexes = np.repeat(np.cumsum(rng.integers(1, 4, run_count)) - 50, lengths).astype(np.int32)
    data = rng.normal(0, 10, source_indexes.size).astype(np.float32)
    data[rng.random(data.size) < 0.01] = np.nan
    return data, source_indexes


@pytest.mark.parametrize("score", ["mean", "median"])
def test_thread_counts_agree_and_match_numpy(rng, score):
    data, source_indexes = random_pairs(rng, 10003, 300)
    results = [score_indexed(data, source_indexes, score, n) for n in (1, 3, 7)]
    for sources, result in results[1:]:
        np.testing.assert_array_equal(sources, results[0][0])
        np.testing.assert_array_equal(result, results[0][1])
    expected_sources, expected_scores = reference_scores(data, source_indexes, score)
    np.testing.assert_array_equal(results[0][0], expected_sources)
    assert_scores_match(expected_scores, results[0][1], score)


pairs = st.lists(
    st.tuples(st.integers(0, 2), st.floats(width=32, allow_nan=True, allow_infinity=True)),
    min_size=1,
    max_size=300,
)


@pytest.mark.parametrize("score", ["mean", "median"])
@settings(max_examples=150, deadline=None)
@given(pairs=pairs, first_source=st.integers(-(2**20), 2**20), process_num=st.integers(1, 8))
def test_matches_numpy_reference(score, pairs, first_source, process_num):
    steps, values = zip(*pairs, strict=True)
    source_indexes = (first_source + np.cumsum(steps)).astype(np.int32)
    data = np.array(values, np.float32)
    sources, result = score_indexed(data, source_indexes, score, process_num)
    expected_sources, expected_scores = reference_scores(data, source_indexes, score)
    np.testing.assert_array_equal(sources, expected_sources)
    assert_scores_match(expected_scores, result, score)


def test_mean_counts_exactly_past_two_to_the_twenty_four():
    # 2^24 ones and 2^23 fours in one run; a single-precision count would stop at 2^24.
    data = np.full(2**24 + 2**23, 4, np.float32)
    data[: 2**24] = 1
    _, result = score_indexed(data, np.zeros(data.size, np.int32), "mean", 2)
    np.testing.assert_array_equal(result, [2])


def test_worker_allocation_failure_raises_memory_error():
    # The median's selection buffer cannot be had under the address-space limit; the call must raise
    # MemoryError after joining its worker, and the interpreter must stay usable.
    script = textwrap.dedent(
        """
        import os, resource
        import numpy as np
        import scores
        data = np.ones(50_000_000, np.float32)
        source_indexes = np.zeros(data.size, np.int32)
        used = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (used + 100 * 2**20, resource.RLIM_INFINITY))
        try:
            scores._score_indexed(data, source_indexes, "median", 1)
        except MemoryError:
            print("MemoryError")
        print(scores._score_indexed(data[:3], source_indexes[:3], "median", 1)[1])
        """
    )
    completed = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.split("\n")[:2] == ["MemoryError", "[1.]"]
