"""Fuzzes the module's two functions with hypothesis, over everything a Python caller can pass: every call either
raises TypeError, ValueError, RuntimeError or MemoryError, or returns what a NumPy reference gives, and no input
changes. Run in a child process by tests/test_fuzz.py, so that a crash is reported with the input that caused it:
each input is written to a file before the call.

Run: python tests/fuzz/boundary.py --examples 100000 [--seed N] [--huge-views]
"""

import argparse
import copy
import mmap
import os
import sys
import tempfile

import numpy as np
from hypothesis import HealthCheck, given, seed, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from numpy.lib.stride_tricks import as_strided

import scores

# The tests' shared conftest, two folders up.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from conftest import exact_mean

ALLOWED_ERRORS = (TypeError, ValueError, RuntimeError, MemoryError)
LAST_INPUT = os.environ.get("PAIRSCORES_FUZZ_LAST_INPUT", os.path.join(tempfile.gettempdir(), "fuzz-last-input"))

REAL_DTYPES = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", ">f4", ">i4", "<i2", ">f8"]
OTHER_DTYPES = ["c8", "c16", "O", "U3", "S2", "M8[s]", "m8[ms]"]


def special_floats(dtype):
    """Values at the edges of what a float dtype holds, each exact in it: its extremes, its smallest normal and
    subnormal numbers, signed zeros, infinities and NaN."""
    info = np.finfo(dtype)
    edges = [info.max, info.smallest_normal, info.smallest_subnormal, info.eps, 1.0, 0.0, np.inf]
    return [np.nan] + [float(dtype.type(sign * edge)) for edge in edges for sign in (1.0, -1.0)]


@st.composite
def arrays(draw, sorted_values=False):
    """Arrays of any dtype, 0 to 3 dimensions, possibly empty, as views of every kind."""
    dtype = np.dtype(draw(st.sampled_from(REAL_DTYPES + OTHER_DTYPES)))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=12))
    if dtype.kind == "f":
        elements = st.one_of(st.sampled_from(special_floats(dtype)), st.floats(width=16 if dtype.itemsize == 2 else 32))
        array = draw(hnp.arrays(dtype, shape, elements=elements))
    elif dtype.kind in "iu" and sorted_values:
        array = np.sort(draw(hnp.arrays(dtype, shape)), axis=None).reshape(shape).astype(dtype)
    elif dtype.kind == "O":
        array = np.empty(shape, object)
        array.flat[:] = (
            draw(
                st.lists(
                    st.one_of(st.integers(-5, 5), st.floats(), st.text(max_size=2)),
                    min_size=array.size,
                    max_size=array.size,
                )
            )
            if array.size
            else []
        )
    else:
        array = draw(hnp.arrays(dtype, shape))
    view = draw(st.sampled_from(["plain", "strided", "reversed", "read_only", "memory_mapped", "fortran", "list"]))
    if view == "strided" and array.ndim:
        array = np.repeat(array, 2, axis=0)[::2]
    elif view == "reversed" and array.ndim:
        array = array[::-1]
    elif view == "read_only":
        array = array.copy()
        array.setflags(write=False)
    elif view == "memory_mapped" and array.dtype.kind not in "OUSMm" and array.size:
        buffer = mmap.mmap(-1, array.nbytes)
        mapped = np.frombuffer(buffer, array.dtype).reshape(array.shape)
        mapped[...] = array
        array = mapped
    elif view == "fortran":
        array = np.asfortranarray(array)
    elif view == "list":
        return array.tolist()
    return array


def broadcast_views():
    """Zero-stride views of one element."""
    one = np.ones(1, np.float32)
    return st.sampled_from([np.broadcast_to(one, (7,)), np.broadcast_to(one, (3, 4)), np.broadcast_to(one, (0,))])


def check_huge_views():
    """Zero-stride views whose first extent passes 2^31: the binding makes contiguous copies of them (8 GiB each),
    so they are tried once each, in the long run only, and checked against known answers rather than copied again."""
    huge = (2**31 + 5,)
    zero = np.zeros(1, np.int32)
    one = np.ones(1, np.float32)
    record("_score_indexed", "zero-stride int32 view of", huge, "mean", 2)
    try:
        scores._score_indexed(np.zeros(10, np.float32), as_strided(zero, shape=huge, strides=(0,)), "mean", 2)
        raise AssertionError("more than 2^31 - 1 pairs were accepted")
    except ValueError:
        pass
    record("_score_indexed", "zero-stride float32 view of", huge, "median", 2)
    huge_data = as_strided(one, shape=huge, strides=(0,))
    sources, result = scores._score_indexed(huge_data, np.zeros(10, np.int32), "median", 2)
    assert (sources.tolist(), result.tolist()) == ([0.0], [1.0])
    record("_score_exhaustive", "zero-stride float32 view of", huge, 5, "mean", 2)
    assert scores._score_exhaustive(huge_data, 5, "mean", 2).tolist() == [1.0] * 5
    assert (zero.tolist(), one.tolist()) == ([0], [1.0]), "an input changed"


scores_strategy = st.one_of(
    st.sampled_from(["mean", "median", b"mean", bytearray(b"median"), "Mean", "", "\ud800"]),
    st.none(),
    st.integers(),
    st.floats(),
    st.text(max_size=8),
)
counts = st.one_of(
    st.integers(),
    st.integers(-3, 70),
    st.sampled_from([2**31 - 1, 2**31, -(2**31), 2**63, True]),
    st.floats(),
    st.none(),
    st.just(np.int64(2)),
    st.just(np.float32(2.5)),
    st.just("2"),
)


def snapshot(value):
    if isinstance(value, np.ndarray):
        return value.copy(), value.dtype, value.shape, value.strides
    return copy.deepcopy(value)  # lists compare by value, bytearrays by content


def unchanged(before, value):
    if isinstance(value, np.ndarray):
        array, dtype, shape, strides = before
        if (value.dtype, value.shape, value.strides) != (dtype, shape, strides):
            return False
        if dtype.kind == "O":
            return all(a is b for a, b in zip(value.flat, array.flat, strict=True))
        return value.tobytes() == array.tobytes()
    return repr(before) == repr(value)


def record(*arguments):
    with open(LAST_INPUT, "w") as file:
        file.write(repr(arguments))
        file.flush()
        os.fsync(file.fileno())


def flat(values, dtype):
    return np.asarray(values).astype(dtype).reshape(-1)


def reference_score(values, score):
    if score == "mean":
        return exact_mean(values)
    return np.sort(values)[values.size // 2]


def assert_scores_equal(result, expected, score):
    assert np.array_equal(result, expected, equal_nan=True), (score, result, expected)


def score_name(score):
    return bytes(score).decode() if isinstance(score, bytes | bytearray) else score


def check_indexed(data, source_indexes, score, process_num, must_succeed=False):
    before = [snapshot(argument) for argument in (data, source_indexes)]
    record("_score_indexed", data, source_indexes, score, process_num)
    try:
        sources, result = scores._score_indexed(data, source_indexes, score, process_num)
    except ALLOWED_ERRORS:
        if must_succeed:
            raise
        result = None
    assert all(unchanged(b, a) for b, a in zip(before, (data, source_indexes), strict=True)), "an input changed"
    if result is None:
        return
    indexes = np.asarray(source_indexes).astype(np.int32)
    pairs = indexes.shape[0]
    indexes = indexes.reshape(-1)[:pairs]
    values = flat(data, np.float32)[:pairs]
    starts = np.concatenate([[0], np.flatnonzero(np.diff(indexes)) + 1])
    ends = np.append(starts[1:], pairs)
    np.testing.assert_array_equal(sources, indexes[starts].astype(np.float32))
    name = score_name(score)
    if name in ("mean", "median"):
        expected = [reference_score(values[s:e], name) for s, e in zip(starts, ends, strict=True)]
        assert_scores_equal(result, np.array(expected, np.float32), name)
    else:  # an unknown score is no error: every source is there, and every score is NaN
        assert result.shape == sources.shape, (name, result)
        assert np.isnan(result).all(), (name, result)
    return result


def check_exhaustive(data, sources_size, score, process_num, must_succeed=False):
    before = snapshot(data)
    record("_score_exhaustive", data, sources_size, score, process_num)
    try:
        result = scores._score_exhaustive(data, sources_size, score, process_num)
    except ALLOWED_ERRORS:
        if must_succeed:
            raise
        result = None
    assert unchanged(before, data), "an input changed"
    if result is None:
        return
    n = int(sources_size)
    values = flat(data, np.float32)[: n * (n - 1) // 2]
    matrix = np.zeros((n, n), np.float32)
    rows, columns = np.triu_indices(n, 1)
    matrix[rows, columns] = values
    matrix[columns, rows] = values
    name = score_name(score)
    if name in ("mean", "median"):
        expected = [reference_score(np.delete(matrix[i], i), name) if n > 1 else np.float32(0) for i in range(n)]
        assert_scores_equal(result, np.array(expected, np.float32), name)
    else:
        assert result.shape == (n,), (name, result)
        assert np.isnan(result).all(), (name, result)
    return result


# Inputs valid by construction, large enough for many worker threads (one per 4096 pairs): every call must succeed
# and match NumPy, whatever thread count it is given.
valid_scores = st.sampled_from(["mean", "median", b"mean", bytearray(b"median")])
valid_threads = st.one_of(st.integers(1, 16), st.sampled_from([64, 2**31 - 1]))


@st.composite
def valid_pair_lists(draw):
    """A sorted int32 pair list of up to 60 000 pairs, runs of any length, values with every special float."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    size = draw(st.integers(1, 60_000))
    longest = draw(st.sampled_from([1, 3, 50, 5000, size]))
    lengths = rng.integers(1, longest + 1, size)
    first = draw(st.integers(-(2**30), 2**30))
    indexes = np.repeat(first + np.cumsum(rng.integers(0, 3, size)), lengths)[:size].astype(np.int32)
    data = rng.normal(0, draw(st.sampled_from([1e-30, 1.0, 1e30])), size).astype(np.float32)
    special = rng.random(size) < draw(st.sampled_from([0.0, 0.01, 0.5]))
    data[special] = rng.choice(np.array(special_floats(np.dtype(np.float32)), np.float32), int(special.sum()))
    return data, indexes


@st.composite
def valid_condensed(draw):
    """A condensed pair vector of 2 to 300 sources (up to 44 850 pairs; fewer sources have no pairs to score)."""
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    n = draw(st.integers(2, 300))
    data = rng.normal(size=n * (n - 1) // 2).astype(np.float32)
    data[rng.random(data.size) < 0.01] = np.nan
    return data, n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--examples", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--huge-views", action="store_true", help="also the zero-stride views past 2^31 (slow)")
    args = parser.parse_args()
    common = settings(max_examples=args.examples, deadline=None, database=None, suppress_health_check=list(HealthCheck))

    @seed(args.seed)
    @common
    @given(st.one_of(arrays(), broadcast_views()), arrays(sorted_values=True), scores_strategy, counts)
    def fuzz_indexed(data, source_indexes, score, process_num):
        check_indexed(data, source_indexes, score, process_num)

    @seed(args.seed)
    @common
    @given(st.one_of(arrays(), broadcast_views()), counts, scores_strategy, counts)
    def fuzz_exhaustive(data, sources_size, score, process_num):
        if isinstance(sources_size, int) and not 0 <= sources_size <= 200:
            sources_size = sources_size % 200  # keep the reference's n x n matrix small
        check_exhaustive(data, sources_size, score, process_num)

    valid = settings(common, max_examples=max(1, args.examples // 10))

    @seed(args.seed)
    @valid
    @given(valid_pair_lists(), valid_scores, valid_threads)
    def valid_indexed(pairs, score, process_num):
        assert check_indexed(*pairs, score, process_num, must_succeed=True) is not None

    @seed(args.seed)
    @valid
    @given(valid_condensed(), valid_scores, valid_threads)
    def valid_exhaustive(condensed, score, process_num):
        data, n = condensed
        assert check_exhaustive(data, n, score, process_num, must_succeed=True) is not None

    fuzz_indexed()
    print(f"fuzzed {args.examples} examples of _score_indexed, seed {args.seed}", flush=True)
    fuzz_exhaustive()
    print(f"fuzzed {args.examples} examples of _score_exhaustive, seed {args.seed}", flush=True)
    valid_indexed()
    valid_exhaustive()
    print(f"checked {args.examples // 10} valid inputs of each against NumPy on many threads", flush=True)
    if args.huge_views:
        check_huge_views()
    if args.huge_views:
        print("zero-stride views past 2^31: as expected", flush=True)


if __name__ == "__main__":
    sys.exit(main())
