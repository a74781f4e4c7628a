"""Sparse-matrix entry point: one score per row of a SciPy sparse matrix or array."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any, Literal, overload

import numpy as np
import numpy.typing as npt

from pairscores._arguments import scores_of
from pairscores._arrays import ScoreList, named_results, native_values, resolve_threads
from pairscores._engine import score_csr_rows
from pairscores._statistics import FloatScore, Score


def csr_of(matrix: Any) -> Any:
    """The matrix in CSR form: itself when it already is, else SciPy's conversion (a new matrix)."""
    try:
        from scipy import sparse
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError("pairscores.score_rows needs SciPy: pip install 'pairscores[sparse]'") from error
    if not sparse.issparse(matrix):
        raise TypeError(
            f"matrix must be a SciPy sparse matrix or array, got {type(matrix).__module__}.{type(matrix).__name__}"
        )
    if matrix.ndim != 2:
        raise ValueError(f"matrix must be two-dimensional, got {matrix.ndim} dimensions")
    return matrix if matrix.format == "csr" else matrix.tocsr()


@overload
def score_rows(matrix: Any, score: Literal["count"], *, threads: int | None = None) -> npt.NDArray[np.int64]: ...
@overload
def score_rows(matrix: Any, score: FloatScore = "mean", *, threads: int | None = None) -> npt.NDArray[np.float32]: ...
@overload
def score_rows(matrix: Any, score: ScoreList, *, threads: int | None = None) -> dict[str, npt.NDArray[Any]]: ...
@overload
def score_rows(matrix: Any, score: Score, *, threads: int | None = None) -> npt.NDArray[Any]: ...
def score_rows(
    matrix: Any, score: Score | ScoreList = "mean", *, threads: int | None = None
) -> npt.NDArray[Any] | dict[str, npt.NDArray[Any]]:
    """Score every row of a SciPy sparse matrix or array over the row's stored values.

    Parameters
    ----------
    matrix : scipy.sparse matrix or array
        A neighbour graph, one row per source (scikit-learn's ``kneighbors_graph``, the connectivities and distances
        of single-cell tools). CSR is read in place; any other format is converted to CSR first, as SciPy converts
        it (duplicate COO entries are summed). The row pointers (int32 or int64) and the values (float32 or float64)
        are read in place; values of any other real dtype are converted to float32. Every stored value
        counts, explicit zeros included; the matrix is never modified.
    score : {"mean", "median", "count"}, ("quantile", q), or a list of them, default "mean"
        The statistic over a row's stored values, in their stored order, as in `score_indexed`; a list scores
        every one in one pass over the rows.
    threads : int, optional
        The largest number of worker threads; by default the CPUs this process may run on.

    Returns
    -------
    ndarray of float32 (int64 for "count"), or a dict of them
        One score per row, in row order; NaN for a row without stored values. For a list of scores, a dict by
        name, as `score_indexed` gives it.

    Raises
    ------
    TypeError
        For a matrix that is not a SciPy sparse matrix or array, or values that are not real.
    ValueError
        For more than 2**31 - 1 stored values, row pointers that do not rise, an unknown score, or threads below 1.

    Examples
    --------
    >>> import scipy.sparse, pairscores
    >>> graph = scipy.sparse.csr_array([[0.0, 2.0, 4.0], [0.0, 0.0, 0.0], [1.0, 0.0, 0.0]])
    >>> pairscores.score_rows(graph)
    array([ 3., nan,  1.], dtype=float32)
    """
    statistics = scores_of(score)
    threads = resolve_threads(threads)
    csr = csr_of(matrix)
    indptr = np.ascontiguousarray(csr.indptr)
    if indptr.dtype not in (np.int32, np.int64):
        indptr = indptr.astype(np.int64)
    values = native_values(csr.data, "matrix values")
    scored = [statistic for statistic in statistics if not statistic.is_count]
    rows: Iterator[npt.NDArray[np.float32]] = iter(score_csr_rows(indptr, values, scored, threads))
    # Every stored value counts, explicit zeros and NaN included.
    counts = np.diff(indptr).astype(np.int64)
    results = [counts if statistic.is_count else next(rows) for statistic in statistics]
    return named_results(score, statistics, results)
