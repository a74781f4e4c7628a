from fractions import Fraction

import numpy as np
import pytest


def run_starts(source_indexes):
    """Start positions of the runs of equal values in a sorted array."""
    change = np.flatnonzero(np.diff(source_indexes)) + 1
    return np.concatenate([[0], change]).astype(np.int64)


def exact_mean(values):
    """The float32 nearest (ties to even) to the exact mean of the float32 magnitudes, in integer arithmetic: each
    magnitude is a whole number of 2^-149, its significand shifted by its exponent. NaN, then infinity, win."""
    magnitudes = np.abs(np.asarray(values, np.float32).reshape(-1)).view(np.uint32)
    if magnitudes.size == 0:
        return np.float32(0)
    if (magnitudes > 0x7F800000).any():
        return np.float32(np.nan)
    if (magnitudes == 0x7F800000).any():
        return np.float32(np.inf)
    exponents = (magnitudes >> 23).astype(np.int64)
    significands = (magnitudes & 0x7FFFFF).astype(np.int64) | np.where(exponents > 0, 0x800000, 0)
    shifts = np.maximum(exponents - 1, 0)
    total = sum(int(significands[shifts == shift].sum()) << int(shift) for shift in np.unique(shifts))
    return round_to_float32(Fraction(total, magnitudes.size) / 2**149)


def round_to_float32(exact):
    """The float32 nearest (ties to even) to a non-negative rational below 2^128."""
    if exact == 0:
        return np.float32(0)
    exponent = exact.numerator.bit_length() - exact.denominator.bit_length()
    while Fraction(2) ** exponent > exact:
        exponent -= 1
    while Fraction(2) ** (exponent + 1) <= exact:
        exponent += 1
    spacing = Fraction(2) ** (max(exponent, -126) - 23)
    return np.float32(round(exact / spacing) * spacing)


def reference_median(values):
    """Upper median: position len // 2 of the values sorted with NaN last."""
    return np.sort(values)[len(values) // 2]


REFERENCES = {"mean": exact_mean, "median": reference_median}


def assert_scores_match(expected, actual, score):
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
