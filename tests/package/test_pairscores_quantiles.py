"""Quantiles at any q and counts, in every entry point: the position rule at its edges, the names of the result
columns, counts under each library's missing rule, and the refusals."""

import subprocess
import sys
from fractions import Fraction

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
import scipy.sparse

import pairscores
import pairscores.dask


def position(m, q):
    """floor(m q) in exact arithmetic, the last position for q = 1."""
    return min(int(Fraction(m) * Fraction(q)), m - 1)


QS = [0.0, 5e-324, 1e-300, 0.1, 0.25, 0.5, 0.9, 0.999, 1 - 2**-53, 1.0]


@pytest.mark.parametrize("m", [1, 2, 3, 7, 10, 64, 65, 1000, 2**24 + 3])
def test_the_position_is_floor_of_m_q_for_every_q(rng, m):
    """Shuffled 0 .. m - 1 in one source: the quantile is its own position. Sizes cross the small-run path (64)."""
    values = rng.permutation(m).astype(np.float32) if m < 2**24 else rng.permutation(m).astype(np.float64)
    sources = np.zeros(m, np.int64)
    for q in QS if m < 2**24 else [0.1, 0.9, 1 - 2**-53]:
        _, result = pairscores.score_indexed(values, sources, ("quantile", q))
        expected = np.float32(values.dtype.type(position(m, q)))
        assert result[0] == expected, (m, q)


def test_the_median_and_the_quantile_half_give_the_same_bits(rng):
    sources = rng.integers(0, 3000, 200_000)
    values = rng.standard_cauchy(sources.size)
    values[rng.random(sources.size) < 0.05] = np.nan
    _, median = pairscores.score_indexed(values, sources, "median")
    _, half = pairscores.score_indexed(values, sources, ("quantile", 0.5))
    np.testing.assert_array_equal(median, half)


def test_nan_sorts_after_every_number(rng):
    values = np.array([3.0, np.nan, -1.0, np.nan, 2.0])
    sources = np.zeros(5, np.int64)
    # 0.6 is a little less than 3/5 as a double, so 5 * 0.6 falls short of 3: position 2.
    expected = {0.0: -1.0, 0.2: 2.0, 0.4: 3.0, 0.6: 3.0, 0.61: np.nan, 1.0: np.nan}
    for q, value in expected.items():
        np.testing.assert_array_equal(pairscores.score_indexed(values, sources, ("quantile", q))[1], [value])


def test_several_quantiles_and_a_count_in_one_call_name_their_columns(rng):
    frame = pd.DataFrame({"k": rng.integers(0, 40, 5000), "v": rng.normal(size=5000)})
    frame.loc[rng.random(5000) < 0.1, "v"] = np.nan
    scores = ["mean", ("quantile", 0.1), "median", ("quantile", 0.9), "count"]
    result = pairscores.score_frame(frame, "k", "v", scores)
    assert list(result.columns) == ["k", "v_mean", "v_q0.1", "v_median", "v_q0.9", "v_count"]
    assert result["v_count"].dtype == np.int64
    for score, name in zip(scores, result.columns[1:], strict=True):
        single = pairscores.score_frame(frame, "k", "v", score)
        np.testing.assert_array_equal(result[name], single["v"])


def test_quantiles_agree_with_pandas_higher_exactly_where_the_rules_meet(rng):
    """pandas' and polars' "higher" take position ceil(q (m - 1)); ours is floor(q m). They are the same position
    exactly when the fraction of q m is at most q: always for q = 0, 0.5 and 1."""
    sizes = rng.integers(1, 30, 300)
    frame = pd.DataFrame({"k": np.repeat(np.arange(sizes.size), sizes)})
    frame["v"] = rng.normal(size=len(frame)).astype(np.float32)
    for q in (0.0, 0.1, 0.5, 0.75, 0.9, 1.0):
        ours = pairscores.score_frame(frame, "k", "v", ("quantile", q))["v"].to_numpy()
        theirs = frame.groupby("k")["v"].quantile(q, interpolation="higher").to_numpy(np.float32)
        fraction = np.array([Fraction(int(m)) * Fraction(q) % 1 for m in sizes])
        meet = fraction <= Fraction(q)
        np.testing.assert_array_equal(ours[meet], theirs[meet])
        if q in (0.0, 0.5, 1.0):
            assert meet.all()
        polars = pl.from_pandas(frame).group_by("k").agg(pl.col("v").quantile(q, "higher")).sort("k")
        np.testing.assert_array_equal(ours[meet], polars["v"].to_numpy()[meet])


def test_counts_follow_each_library_missing_rule():
    values = [1.0, np.nan, None, 4.0, 5.0, np.nan]
    keys = [1, 1, 1, 2, None, 2]
    pandas_frame = pd.DataFrame({"k": keys, "v": values})
    expected = pandas_frame.groupby("k")["v"].count()
    result = pairscores.score_frame(pandas_frame, "k", "v", "count")
    assert result["v"].tolist() == expected.tolist()  # NaN and None are missing; the row without a key is dropped
    polars_frame = pl.DataFrame({"k": keys, "v": values}, strict=False, nan_to_null=False)
    expected = polars_frame.group_by("k").agg(pl.col("v").count()).sort("k", nulls_last=False)
    result = pairscores.score_frame(polars_frame, "k", "v", "count")
    assert result["v"].to_list() == expected["v"].to_list()  # null is missing, NaN a value, null keys a group


def test_every_entry_point_takes_quantiles_and_counts(rng, tmp_path):
    sources = rng.integers(0, 500, 40_000)
    values = rng.normal(size=sources.size)
    frame = pd.DataFrame({"source": sources, "value": values})
    scores = [("quantile", 0.9), "count"]
    expected = pairscores.score_frame(frame, score=scores)
    path = tmp_path / "pairs.parquet"
    pq.write_table(pa.Table.from_pandas(frame), path, row_group_size=7000)
    for memory in ("256KiB", None):
        pd.testing.assert_frame_equal(pairscores.score_file(path, score=scores, memory=memory), expected)
    order = np.argsort(sources, kind="stable")
    indptr = np.searchsorted(sources[order], np.arange(501))
    matrix = scipy.sparse.csr_array((values[order], np.zeros(sources.size, np.int64), indptr), shape=(500, 1))
    np.testing.assert_array_equal(pairscores.score_rows(matrix, ("quantile", 0.9)), expected["value_q0.9"])
    np.testing.assert_array_equal(pairscores.score_rows(matrix, "count"), expected["value_count"])
    condensed = rng.normal(size=300 * 299 // 2).astype(np.float32)
    square = np.zeros((300, 300), np.float32)
    square[np.triu_indices(300, 1)] = condensed
    square += square.T
    for q in (0.0, 0.3, 1.0):
        rows = np.sort(square[~np.eye(300, dtype=bool)].reshape(300, 299), axis=1)
        np.testing.assert_array_equal(
            pairscores.score_exhaustive(condensed, ("quantile", q)), rows[:, position(299, q)]
        )
    np.testing.assert_array_equal(pairscores.score_exhaustive(condensed, "count"), np.full(300, 299))


@pytest.mark.parametrize(
    ("score", "error", "message"),
    [
        (("quantile", 1.5), ValueError, r"q must be in \[0, 1\], got 1.5"),
        (("quantile", -0.1), ValueError, r"q must be in \[0, 1\], got -0.1"),
        (("quantile", float("nan")), ValueError, r"q must be in \[0, 1\], got nan"),
        (("quantile", "0.5"), TypeError, "q must be a real number"),
        (("quantile", True), TypeError, "q must be a real number"),
        # The command line's names of quantiles are no score in Python: one spelling, which type checkers check.
        ("q2", ValueError, r"score must be .*, got 'q2'"),
        ("q0.9", ValueError, r"got 'q0.9'; write \('quantile', 0.9\) for 'q0.9'"),
        ("quantile", ValueError, "score must be"),
        (("median", 0.5), TypeError, "score must be"),
    ],
)
def test_quantiles_refused(score, error, message):
    with pytest.raises(error, match=message):
        pairscores.score_indexed([1.0, 2.0], [0, 0], score)
    with pytest.raises(error, match=message):
        pairscores.score_frame(pd.DataFrame({"source": [0], "value": [1.0]}), score=["mean", score])


def test_dask_and_the_command_line_take_quantiles_and_counts(rng, tmp_path):
    dd = pytest.importorskip("dask.dataframe", reason="Dask is optional: pairscores[dask]")
    frame = pd.DataFrame({"source": rng.integers(0, 300, 20_000), "value": rng.normal(size=20_000)})
    scores = ["median", ("quantile", 0.9), "count"]
    expected = pairscores.score_frame(frame, score=scores)
    result = pairscores.dask.score_frame(dd.from_pandas(frame, npartitions=4, sort=False), score=scores)
    assert result.dtypes["value_count"] == np.int64
    pd.testing.assert_frame_equal(result.compute(scheduler="threads").reset_index(drop=True), expected)
    path = tmp_path / "pairs.parquet"
    frame.to_parquet(path)
    done = subprocess.run(
        [sys.executable, "-m", "pairscores", "score", str(path), "--score", "median", "q0.9", "count"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == "source,value_median,value_q0.9,value_count"
