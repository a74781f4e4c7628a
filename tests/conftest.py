import numpy as np
import pytest


def run_starts(source_indexes):
    """Start positions of the runs of equal values in a sorted array."""
    change = np.flatnonzero(np.diff(source_indexes)) + 1
    return np.concatenate([[0], change]).astype(np.int64)


def reference_mean(values):
    """Mean of absolute values in double precision, rounded once to float32."""
    return np.float32(np.abs(values.astype(np.float64)).mean())


def reference_median(values):
    """Upper median: position len // 2 of the values sorted with NaN last."""
    return np.sort(values)[len(values) // 2]


REFERENCES = {"mean": reference_mean, "median": reference_median}


def assert_scores_match(expected, actual, score):
    if score == "mean":
        np.testing.assert_allclose(actual, expected, rtol=2e-7, atol=0)
    else:
        np.testing.assert_array_equal(actual, expected)


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)


def read_in_place_views(array, tmp_path):
    """Views of array, with its values, that a call must read as it reads array: read-only, memory-mapped from a
    file opened read-only, over an immutable bytes object, and a column of a Fortran-order matrix."""
    import tempfile

    read_only = array.copy()
    read_only.flags.writeable = False
    with tempfile.NamedTemporaryFile(dir=tmp_path, suffix=".mapped", delete=False) as file:
        array.tofile(file)
    matrix = np.asfortranarray(np.stack([array, array[::-1]], axis=1))
    return {
        "read-only": read_only,
        "memory-mapped": np.memmap(file.name, dtype=array.dtype, mode="r", shape=array.shape),
        "bytes": np.frombuffer(array.tobytes(), dtype=array.dtype),
        "Fortran column": matrix[:, 0],
    }


VIEWS = ["read-only", "memory-mapped", "bytes", "Fortran column"]
