"""Times pairscores.score_rows on a neighbour graph of 1M rows with 15 neighbours each (CSR, float64) beside the
NumPy and SciPy lines a user would write, and beside pairscores.score_indexed on the same values given as a sorted
pair list, checking equal answers.

Run: python bench/bench_rows.py [--rows 1000000] [--repeats 5]
"""

import argparse

import numpy as np
from harness import Table, floor_seconds, median_seconds
from scipy import sparse

import pairscores

THREADS = 2
NEIGHBOURS = 15


def neighbour_graph(rows, rng):
    indices = rng.integers(0, rows, rows * NEIGHBOURS).astype(np.int32)
    indptr = np.arange(0, rows * NEIGHBOURS + 1, NEIGHBOURS, dtype=np.int32)
    data = rng.random(rows * NEIGHBOURS)
    return sparse.csr_array((data, indices, indptr), shape=(rows, rows))


def numpy_mean(graph):
    counts = np.diff(graph.indptr)
    return (np.add.reduceat(np.abs(graph.data), graph.indptr[:-1]) / counts).astype(np.float32)


def loop_median(graph):
    """The upper median of each row, one np.partition per row."""
    out = np.empty(graph.shape[0], np.float32)
    data, indptr = graph.data, graph.indptr
    for row in range(graph.shape[0]):
        values = data[indptr[row] : indptr[row + 1]]
        out[row] = np.partition(values, values.size // 2)[values.size // 2]
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    graph = neighbour_graph(args.rows, np.random.default_rng(4))
    pair_rows = np.repeat(np.arange(args.rows, dtype=np.int32), np.diff(graph.indptr))
    print(f"score_rows benchmark: {args.rows / 1e6:g}M rows x {NEIGHBOURS} neighbours, float64, {THREADS} threads")
    for score in ("mean", "median"):
        table = Table(f"{score}")
        seconds, ours = median_seconds(lambda: pairscores.score_rows(graph, score, threads=THREADS), args.repeats)
        table.row("pairscores.score_rows", seconds, ours=True)
        indexed_seconds, (_, indexed) = median_seconds(
            lambda: pairscores.score_indexed(graph.data, pair_rows, score, threads=THREADS), args.repeats
        )
        np.testing.assert_array_equal(ours, indexed)
        table.row("pairscores.score_indexed on the pair list", indexed_seconds)
        if score == "mean":
            peer, short = "np.add.reduceat over data at indptr", "reduceat"
            peer_seconds, theirs = median_seconds(lambda: numpy_mean(graph), args.repeats)
            np.testing.assert_allclose(ours, theirs, rtol=1e-6)
        else:
            peer, short = "a loop of np.partition, row by row", "partition loop"
            peer_seconds, theirs = median_seconds(lambda: loop_median(graph), args.repeats)
            np.testing.assert_array_equal(ours, theirs.astype(np.float32))
        table.row(peer, peer_seconds)
        floor = floor_seconds([graph.data, graph.indptr], THREADS)
        table.row(f"floor: one read of data and indptr, {THREADS} threads", floor)
        print(
            f"  ours / score_indexed = {seconds / indexed_seconds:.3f}   ours / {short} = "
            f"{seconds / peer_seconds:.3f}   ours / floor = {seconds / floor:.3f}"
        )


if __name__ == "__main__":
    main()
