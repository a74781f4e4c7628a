"""Sparse-matrix entry point: one score per row of a SciPy sparse matrix or array."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from pairscores._arrays import INT32, Score, as_values, check_score, resolve_threads, score_sorted


def csr_of(matrix: Any) -> Any:
    """The matrix in CSR form: itself when it already is, else SciPy's conversion (a new matrix)."""
    try:
        from scipy import sparse
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError("pairscores.score_rows needs SciPy: pip install scipy") from error
    if not sparse.issparse(matrix):
        raise TypeError(
            f"matrix must be a SciPy sparse matrix or array, got {type(matrix).__module__}.{type(matrix).__name__}"
        )
    if matrix.ndim != 2:
        raise ValueError(f"matrix must be two-dimensional, got {matrix.ndim} dimensions")
    return matrix if matrix.format == "csr" else matrix.tocsr()


def row_of_each_value(counts: npt.NDArray[Any]) -> npt.NDArray[np.int32]:
    """Row r repeated once per stored value of row r: a sorted pair list over the stored values."""
    rows = np.arange(counts.size, dtype=np.int32)
    if counts.size and counts.min() == counts.max():
        return np.repeat(rows, int(counts[0]))  # every row as long (a k-nearest-neighbour graph): NumPy's fast path
    return np.repeat(rows, counts)


def score_rows(matrix: Any, score: Score = "mean", *, threads: int | None = None) -> npt.NDArray[np.float32]:
    """Score every row of a SciPy sparse matrix or array over the row's stored values.

    Parameters
    ----------
    matrix : scipy.sparse matrix or array
        A neighbour graph, one row per source (scikit-learn's ``kneighbors_graph``, the connectivities and distances
        of single-cell tools). CSR is read in place; any other format is converted to CSR first, as SciPy converts
        it (duplicate COO entries are summed). Values of any real dtype are computed in float32. Every stored value
        counts, explicit zeros included; the matrix is never modified.
    score : {"mean", "median"}, default "mean"
        The statistic over a row's stored values, in their stored order, as in `score_indexed`.
    threads : int, optional
        The largest number of worker threads; by default the CPUs this process may run on.

    Returns
    -------
    ndarray of float32
        One score per row, in row order; NaN for a row without stored values.

    Raises
    ------
    TypeError
        For a matrix that is not a SciPy sparse matrix or array, or values that are not real.
    ValueError
        For more rows than int32 indexes, an unknown score, or threads below 1.

    Examples
    --------
    >>> import scipy.sparse, pairscores
    >>> graph = scipy.sparse.csr_array([[0.0, 2.0, 4.0], [0.0, 0.0, 0.0], [1.0, 0.0, 0.0]])
    >>> pairscores.score_rows(graph)
    array([ 3., nan,  1.], dtype=float32)
    """
    score = check_score(score)
    threads = resolve_threads(threads)
    csr = csr_of(matrix)
    rows = csr.shape[0]
    if rows > INT32.max:
        raise ValueError(f"matrix has {rows} rows, more than the {INT32.max} that int32 row indexes number")
    indptr = csr.indptr
    values = as_values(csr.data[: indptr[-1]], "matrix values")
    counts = np.diff(indptr)
    if values.size == 0:
        return np.full(rows, np.nan, np.float32)
    _, scores = score_sorted(values, row_of_each_value(counts), score, threads)
    if scores.size == rows:
        return scores  # no empty row
    result = np.full(rows, np.nan, np.float32)
    result[counts != 0] = scores
    return result
