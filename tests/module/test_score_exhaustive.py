import numpy as np
import pytest
from conftest import REFERENCES, assert_scores_match

import scores

DATA = np.array([1, 5, 2], dtype=np.float32)


def score_exhaustive(data=DATA, sources_size=3, score="mean", process_num=2):
    return scores._score_exhaustive(data, sources_size, score, process_num)


def condensed_to_square(data, n):
    """The full symmetric matrix of a condensed pair vector, NaN on the diagonal."""
    square = np.full((n, n), np.nan, np.float32)
    rows, columns = np.triu_indices(n, 1)
    square[rows, columns] = data[: rows.size]
    square[columns, rows] = data[: rows.size]
    return square


def reference_scores(data, n, score):
    square = condensed_to_square(data, n)
    off_diagonal = ~np.eye(n, dtype=bool)
    return np.array([REFERENCES[score](square[i][off_diagonal[i]]) for i in range(n)], np.float32)


@pytest.mark.parametrize(("score", "expected"), [("mean", [3.0, 1.5, 3.5]), ("median", [5.0, 2.0, 5.0])])
def test_worked_example(score, expected):
    result = score_exhaustive(score=score)
    assert result.dtype == np.float32
    np.testing.assert_array_equal(result, expected)


def test_docstring_is_the_recorded_signature():
    assert scores._score_exhaustive.__doc__.startswith(
        "_score_exhaustive(arg0: numpy.ndarray[numpy.float32], arg1: int, arg2: str, arg3: int) "
        "-> numpy.ndarray[numpy.float32]"
    )


@pytest.mark.parametrize(
    ("arguments", "error", "message"),
    [
        ({"sources_size": 0}, RuntimeError, "^Process number error$"),
        ({"sources_size": -1}, RuntimeError, "^Process number error$"),
        ({"process_num": 0}, RuntimeError, "^Process number error$"),
        ({"process_num": -4}, RuntimeError, "^Process number error$"),
        ({"data": DATA[:1], "process_num": 0}, RuntimeError, "^Process number error$"),
        ({"data": DATA[:2]}, ValueError, "data has 2 elements, fewer than the 3 pairs of 3 sources"),
        ({"sources_size": 2**31 - 1}, ValueError, "fewer than the 2305843005992468481 pairs"),
        ({"sources_size": 3.0}, TypeError, "incompatible function arguments"),
        ({"data": DATA.astype(np.float64)}, TypeError, "incompatible function arguments"),
    ],
    ids=[
        "no_sources",
        "negative_sources",
        "zero_threads",
        "negative_threads",
        "threads_checked_first",
        "short_data",
        "huge_source_count",
        "float_source_count",
        "float64_data",
    ],
)
def test_errors(arguments, error, message):
    with pytest.raises(error, match=message):
        score_exhaustive(**arguments)


def test_keyword_argument_is_refused():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        scores._score_exhaustive(DATA, 3, "mean", process_num=2)


@pytest.mark.parametrize("score", ["Median", "MEAN", "avg"])
def test_unknown_score_gives_nan(score):
    result = score_exhaustive(score=score)
    assert result.shape == (3,)
    assert np.isnan(result).all()


@pytest.mark.parametrize(
    ("data", "sources_size", "score", "expected"),
    [
        ([], 1, "mean", [0]),
        ([], 1, "median", [0]),
        ([-3], 2, "mean", [3, 3]),
        ([-3], 2, "median", [-3, -3]),
        ([1, 5, 2, 100, 100], 3, "mean", [3, 1.5, 3.5]),
        ([1, 5, 2], 3, "median", [5, 2, 5]),
    ],
    ids=[
        "one_source_mean",
        "one_source_median",
        "two_sources_mean",
        "two_sources_median",
        "longer_data",
        "eight_threads",
    ],
)
def test_edge_cases(data, sources_size, score, expected):
    result = score_exhaustive(np.array(data, np.float32), sources_size, score, 8)
    np.testing.assert_array_equal(result, np.array(expected, np.float32))


@pytest.mark.parametrize("score", ["mean", "median"])
@pytest.mark.parametrize("n", [2, 17, 301])
def test_thread_counts_agree_and_match_numpy(rng, score, n):
    data = rng.normal(0, 5, n * (n - 1) // 2).astype(np.float32)
    data[rng.random(data.size) < 0.01] = np.nan
    results = [score_exhaustive(data, n, score, threads) for threads in (1, 3, n)]
    for result in results[1:]:
        np.testing.assert_array_equal(result, results[0])
    assert_scores_match(reference_scores(data, n, score), results[0], score)


@pytest.mark.large_memory  # 4.3 GB of pair values
def test_more_sources_than_32_bit_positions_reach():
    # 46500 sources need 1.08e9 pair positions, past the 32-bit range of the exported position routines. Pair
    # {i, j} holds i + j, so source i's mean is (i (n - 2) + n (n - 1) / 2) / (n - 1) and its upper median is
    # i + the (n - 1) // 2-th smallest partner.
    n = 46500
    data = np.empty(n * (n - 1) // 2, np.float32)
    start = 0
    for i in range(n - 1):
        data[start : start + n - 1 - i] = np.arange(2 * i + 1, i + n, dtype=np.float32)
        start += n - 1 - i
    means = score_exhaustive(data, n, "mean", 2)
    medians = score_exhaustive(data, n, "median", 2)
    del data
    sources = np.array([0, 1, 23249, 23250, 46000, n - 1])
    expected_means = ((sources * (n - 2) + n * (n - 1) / 2) / (n - 1)).astype(np.float32)
    k = (n - 1) // 2
    expected_medians = (sources + np.where(k < sources, k, k + 1)).astype(np.float32)
    np.testing.assert_allclose(means[sources], expected_means, rtol=1e-7)
    np.testing.assert_array_equal(medians[sources], expected_medians)
