"""Times the exported rank_data and reorder, called through ctypes as a native caller would, beside SciPy's
rankdata, a NumPy double argsort, and NumPy's stable argsort + take, checking equal answers.

Run: python bench/bench_native.py [--repeats N]
"""

import argparse
import ctypes

import numpy as np
from harness import Table, copy_floor_seconds, median_seconds, radix_rows_floor_seconds
from scipy.stats import rankdata

import scores

PROCESS_NUM = 2
library = ctypes.CDLL(scores.__file__)
# The exported functions have C++ linkage; these are their mangled names.
rank_data = library["_Z9rank_dataPfS_iiPiii"]
reorder = library["_Z7reorderPiS_iPf"]
pointer = ctypes.c_void_p


def address(array):
    return array.ctypes.data_as(pointer)


def ours_rank(data, sample, ranks):
    """Ranks into a caller's matrix, allocated once as a native caller would (so page faults are not timed)."""
    rows, columns = data.shape
    sample_ptr, sample_size = (address(sample), sample.size) if sample is not None else (None, 0)
    rank_data(address(data), address(ranks), columns, rows, sample_ptr, sample_size, PROCESS_NUM)


def ours_reorder(sources, targets, values):
    sources, targets, values = sources.copy(), targets.copy(), values.copy()
    reorder(address(sources), address(targets), sources.size, address(values))
    return sources, targets, values


def numpy_reorder(sources, targets, values):
    order = np.argsort(sources, kind="stable")
    return np.take(sources, order), np.take(targets, order), np.take(values, order)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(3)
    data = rng.normal(0, 1, (2000, 5000)).astype(np.float32)
    print(f"native library benchmark, {PROCESS_NUM} threads for rank_data, medians of {args.repeats} runs")
    for label, sample in [
        ("all 5000 columns", None),
        ("1000-column sample", np.sort(rng.choice(5000, 1000, replace=False)).astype(np.int32)),
    ]:
        table = Table(f"rank_data, 2000 x 5000 matrix, {label}")
        selected = data if sample is None else data[:, sample]
        ranks = np.ones_like(data)
        seconds, _ = median_seconds(lambda: ours_rank(data, sample, ranks), args.repeats)
        ours = ranks if sample is None else ranks[:, sample]
        table.row("rank_data (ctypes)", seconds, ours=True)
        scipy_seconds, theirs = median_seconds(
            lambda: rankdata(selected, axis=1, method="ordinal").astype(np.float32) - 1, args.repeats
        )
        np.testing.assert_array_equal(ours, theirs)
        table.row('scipy.stats.rankdata(method="ordinal") - 1', scipy_seconds)
        double_seconds, theirs = median_seconds(
            lambda: np.argsort(np.argsort(selected, axis=1, kind="stable"), axis=1).astype(np.float32), args.repeats
        )
        np.testing.assert_array_equal(ours, theirs)
        table.row("numpy argsort of argsort", double_seconds)
        floor = radix_rows_floor_seconds(selected, PROCESS_NUM)
        table.row(f"floor: LSD radix sort of the rows' items, {PROCESS_NUM} threads", floor)
        fastest = min(scipy_seconds, double_seconds)
        print(f"  ours / fastest peer = {seconds / fastest:.3f}   ours / floor = {seconds / floor:.3f}")

    pairs = 20_000_000
    for label, high in [("[0, 20000)", 20_000), ("[0, 2^24)", 1 << 24)]:
        sources = rng.integers(0, high, pairs).astype(np.int32)
        targets = rng.integers(0, 1 << 30, pairs).astype(np.int32)
        values = rng.normal(0, 1, pairs).astype(np.float32)
        table = Table(f"reorder, 20M pairs, sources in {label}")
        copies, _ = median_seconds(lambda: (sources.copy(), targets.copy(), values.copy()), args.repeats)
        seconds, ours = median_seconds(lambda: ours_reorder(sources, targets, values), args.repeats)
        seconds -= copies
        table.row("reorder (ctypes, less the 3 input copies)", seconds, ours=True)
        numpy_seconds, theirs = median_seconds(lambda: numpy_reorder(sources, targets, values), args.repeats)
        for mine, other in zip(ours, theirs, strict=True):  # the radix passes are stable, like NumPy's sort
            np.testing.assert_array_equal(mine, other)
        table.row("np.argsort(kind='stable') + 3 np.take", numpy_seconds)
        floor = copy_floor_seconds([sources, targets, values])
        table.row("floor: one streaming copy of the 3 arrays, 1 thread", floor)
        print(f"  ours / numpy = {seconds / numpy_seconds:.3f}   ours / floor = {seconds / floor:.3f}")


if __name__ == "__main__":
    main()
