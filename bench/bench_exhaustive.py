"""Times _score_exhaustive beside SciPy's squareform + NumPy on the same condensed vectors, checking equal answers,
and reports the peak resident memory of each path in a fresh interpreter.

Run: python bench/bench_exhaustive.py [--repeats N] [--sizes 2000 8000 20000]
"""

import argparse

import numpy as np
from harness import Table, floor_seconds, median_seconds, peak_rss_of
from scipy.spatial.distance import squareform

import scores

PROCESS_NUM = 2


def condensed(n):
    return np.random.default_rng(n).standard_normal(n * (n - 1) // 2, dtype=np.float32)


def numpy_mean(data, n):
    matrix = squareform(data, checks=False)
    return (np.abs(matrix).sum(1, dtype=np.float64) / (n - 1)).astype(np.float32)


def numpy_median(data, n):
    matrix = squareform(data, checks=False)
    np.fill_diagonal(matrix, np.inf)
    matrix.partition((n - 1) // 2, axis=1)
    return matrix[:, (n - 1) // 2].copy()


PATHS = {
    "ours": "scores._score_exhaustive(data, n, score, 2)",
    "squareform": "numpy_mean(data, n) if score == 'mean' else numpy_median(data, n)",
    "floor": "np.sum(data)",  # the memory of holding the input; the floor's time comes from the C++ read
}


def rss_script(path, n, score):
    return (
        "import sys; sys.path.insert(0, 'bench')\n"
        "import numpy as np, scores\n"
        "from bench_exhaustive import condensed, numpy_mean, numpy_median\n"
        f"n = {n}; score = {score!r}; data = condensed(n)\n"
        f"{PATHS[path]}\n"
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--sizes", type=int, nargs="+", default=[2000, 8000, 20000])
    args = parser.parse_args()
    print(f"_score_exhaustive benchmark, {PROCESS_NUM} threads, medians of {args.repeats} runs")
    for n in args.sizes:
        data = condensed(n)
        input_mib = data.nbytes / 2**20
        for score in ("mean", "median"):
            table = Table(f"n = {n} ({input_mib:.0f} MiB of input): {score}")
            rss = {path: peak_rss_of(rss_script(path, n, score)) for path in PATHS}
            seconds, ours = median_seconds(lambda: scores._score_exhaustive(data, n, score, PROCESS_NUM), args.repeats)
            table.row("scores._score_exhaustive", seconds, ours=True, extra=f"   peak RSS {rss['ours']:8.0f} MiB")
            peer = numpy_mean if score == "mean" else numpy_median
            peer_seconds, answer = median_seconds(lambda: peer(data, n), args.repeats)
            if score == "mean":
                np.testing.assert_allclose(answer, ours, rtol=1e-6)
            else:
                np.testing.assert_array_equal(answer, ours)
            table.row("squareform + numpy", peer_seconds, extra=f"   peak RSS {rss['squareform']:8.0f} MiB")
            floor = floor_seconds([data], PROCESS_NUM)
            table.row(
                f"floor: one read of the vector, {PROCESS_NUM} threads",
                floor,
                extra=f"   peak RSS {rss['floor']:8.0f} MiB",
            )
            print(f"  ours / squareform path = {seconds / peer_seconds:.3f}   ours / floor = {seconds / floor:.3f}")


if __name__ == "__main__":
    main()
