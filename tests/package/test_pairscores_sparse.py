"""pairscores.score_rows against pairscores.score_indexed on the same stored values."""

import numpy as np
import pytest
from conftest import exact_mean

import pairscores
import scores

sparse = pytest.importorskip("scipy.sparse", reason="SciPy is optional: pairscores[sparse]")


def expected_rows(csr, score):
    """score_indexed over the stored values as a pair list, NaN for rows without any."""
    counts = np.diff(csr.indptr)
    expected = np.full(csr.shape[0], np.nan, np.float32)
    if csr.nnz:
        rows, result = pairscores.score_indexed(csr.data, np.repeat(np.arange(csr.shape[0]), counts), score)
        expected[rows] = result
    return expected


def graph_with_empty_rows(rng):
    """Rows 0, 3, 4 and the last two are empty; row 5 holds explicit zeros; indices unsorted within rows."""
    dense = rng.normal(size=(12, 9))
    dense[rng.random(dense.shape) < 0.4] = 0
    dense[[0, 3, 4, 10, 11]] = 0
    csr = sparse.csr_array(dense)
    csr.data[csr.indptr[5] : csr.indptr[6]] = 0.0  # explicit zeros are stored values and count
    order = np.concatenate([np.arange(s, e)[::-1] for s, e in zip(csr.indptr[:-1], csr.indptr[1:], strict=True)])
    return sparse.csr_array((csr.data[order], csr.indices[order], csr.indptr), shape=csr.shape)


def snapshot(matrix):
    return {
        name: getattr(matrix, name).copy()
        for name in ("data", "indices", "indptr", "row", "col")
        if hasattr(matrix, name)
    }


@pytest.mark.parametrize("score", ["mean", "median"])
@pytest.mark.parametrize(
    "convert",
    [
        lambda m: m,
        lambda m: sparse.csr_matrix(m),
        lambda m: m.tocsc(),
        lambda m: m.tocoo(),
        lambda m: sparse.csr_array((m.data, m.indices.astype(np.int64), m.indptr.astype(np.int64)), shape=m.shape),
        lambda m: sparse.csr_array((m.data.astype(np.float32), m.indices, m.indptr), shape=m.shape),
    ],
    ids=["csr_array", "csr_matrix", "csc", "coo", "int64_indices", "float32_values"],
)
def test_rows_match_score_indexed_and_leave_the_matrix_alone(rng, convert, score):
    graph = graph_with_empty_rows(rng)
    matrix = convert(graph)
    before = snapshot(matrix)
    result = pairscores.score_rows(matrix, score, threads=2)
    csr = matrix.tocsr()
    assert result.dtype == np.float32
    assert result.shape == (12,)
    np.testing.assert_array_equal(result, expected_rows(csr, score))
    assert np.isnan(result[[0, 3, 4, 10, 11]]).all()
    assert result[5] == 0.0
    for name, array in snapshot(matrix).items():
        np.testing.assert_array_equal(array, before[name], err_msg=name)
        assert array.dtype == before[name].dtype


def test_the_stored_order_leaves_the_mean_bits_alone():
    """The exact mean of these values lies just past a float32 midpoint. Stored one way, the small values are
    lost against the large one in a double sum, which then ties down; the mean is still the float32 nearest the
    exact one, stored either way."""
    large, middle = 2.0**60, 2.0**36
    orders = {
        "small values beside the large": np.array([large, 64, 80, 0, 0, 0, 0, middle], np.float32),
        "small values together": np.array([large, middle, 0, 0, 64, 80, 0, 0], np.float32),
    }
    for name, values in orders.items():
        csr = sparse.csr_array((values, np.arange(8), [0, 8]), shape=(1, 8))
        assert pairscores.score_rows(csr)[0] == exact_mean(values), name
        assert scores._score_indexed(values, np.zeros(8, np.int32), "mean", 1)[1][0] == exact_mean(values), name


def test_all_empty_and_refused_matrices():
    np.testing.assert_array_equal(pairscores.score_rows(sparse.csr_array((3, 4))), [np.nan] * 3)
    assert pairscores.score_rows(sparse.csr_array((0, 4))).shape == (0,)
    with pytest.raises(TypeError, match=r"SciPy sparse matrix or array, got numpy\.ndarray"):
        pairscores.score_rows(np.eye(3))
    with pytest.raises(TypeError, match="real numbers"):
        pairscores.score_rows(sparse.csr_array(np.eye(3) * 1j))
    with pytest.raises(ValueError, match="score must be 'mean', 'median', 'count'"):
        pairscores.score_rows(sparse.csr_array(np.eye(3)), "max")


def test_nearest_neighbour_graph():
    neighbors = pytest.importorskip(
        "sklearn.neighbors", reason="scikit-learn only builds this graph; no extra needs it"
    )
    points = np.random.default_rng(2).normal(size=(500, 3))
    graph = neighbors.kneighbors_graph(points, 15, mode="distance")
    result = pairscores.score_rows(graph, "median")
    np.testing.assert_array_equal(result, expected_rows(graph.tocsr(), "median"))
    assert not np.isnan(result).any()
