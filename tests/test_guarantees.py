"""Repeated calls do not leak, and concurrent Python threads each get their exact results."""

import gc
import os
import subprocess
import sys
import threading
import types
from pathlib import Path

import numpy as np
import pytest

import scores

SMALL_CALLS = 100_000
LARGE_CALLS = 100
# Resident memory may grow by at most this much over the soak: allocator caches and first-touch pages, not leaks.
GROWTH_BOUND_MIB = 8


def resident_mib():
    line = next(line for line in Path("/proc/self/status").read_text().splitlines() if line.startswith("VmRSS:"))
    return int(line.split()[1]) / 1024


SOAK = """
import numpy as np, scores
from pathlib import Path
def resident_mib():
    line = next(line for line in Path("/proc/self/status").read_text().splitlines() if line.startswith("VmRSS:"))
    return int(line.split()[1]) / 1024
rng = np.random.default_rng(20261216)
small_data = rng.normal(size=40).astype(np.float32)
small_indexes = np.repeat(np.arange(8, dtype=np.int32), 5)
small_condensed = small_data[:36]  # 9 sources
large_indexes = np.repeat(np.arange(20_000, dtype=np.int32), 100)
large_data = rng.normal(size=large_indexes.size).astype(np.float32)
large_condensed = rng.normal(size=2000 * 1999 // 2).astype(np.float32)
def calls(small, large):
    for i in range(small):
        score = "median" if i % 2 else "mean"
        scores._score_indexed(small_data, small_indexes, score, 2)
        scores._score_exhaustive(small_condensed, 9, score, 2)
    for i in range(large):
        score = "median" if i % 2 else "mean"
        scores._score_indexed(large_data, large_indexes, score, 2)
        scores._score_exhaustive(large_condensed, 2000, score, 2)
calls(2_000, 4)  # warm-up: allocator arenas, thread stacks, NumPy caches
before = resident_mib()
calls(SMALL_CALLS, LARGE_CALLS)
print(resident_mib() - before)
"""


def test_soak_of_small_and_large_calls_keeps_resident_memory_flat():
    """In a process of its own, so that the figure is the calls' alone, not the heap that earlier tests left."""
    code = SOAK.replace("SMALL_CALLS", str(SMALL_CALLS)).replace("LARGE_CALLS", str(LARGE_CALLS))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    growth = float(done.stdout)
    assert growth < GROWTH_BOUND_MIB, f"resident memory grew by {growth:.1f} MiB"


def run_at_once(run, arguments):
    """run(*each) on a Python thread of its own for each of arguments, all started, then all joined."""
    threads = [threading.Thread(target=run, args=each) for each in arguments]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def test_python_threads_calling_at_once_get_their_exact_results(rng):
    inputs = []
    for k in range(6):
        indexes = np.sort(rng.integers(0, 500 + k, 50_000)).astype(np.int32)
        data = rng.normal(size=indexes.size).astype(np.float32)
        condensed = rng.normal(size=300 * 299 // 2).astype(np.float32)
        score = ("mean", "median")[k % 2]
        expected = (
            scores._score_indexed(data, indexes, score, 1),
            scores._score_exhaustive(condensed, 300, score, 1),
        )
        inputs.append((data, indexes, condensed, score, expected))
    failures = []
    start = threading.Barrier(len(inputs))

    def run(data, indexes, condensed, score, expected):
        start.wait()
        for _ in range(20):
            sources, result = scores._score_indexed(data, indexes, score, 2)
            exhaustive = scores._score_exhaustive(condensed, 300, score, 2)
            if not (
                np.array_equal(sources, expected[0][0])
                and np.array_equal(result, expected[0][1])
                and np.array_equal(exhaustive, expected[1])
            ):
                failures.append(score)

    run_at_once(run, inputs)
    assert failures == []


def package_calls(rng, tmp_path, size, tag):
    """Every package entry on inputs of its own (tag varies them), each a function of the thread count, on enough
    pairs that grouping and scoring start several threads; thread counts that do not divide them are used."""
    import pandas as pd
    import polars as pl
    import pyarrow as pa
    import pyarrow.parquet as pq
    import scipy.sparse

    import pairscores

    shuffled = rng.integers(-(2**40), 2**40, 3000 + tag)[rng.integers(0, 3000 + tag, size)]
    counted = rng.integers(0, 3000 + tag, size).astype(np.uint32)
    values = rng.standard_cauchy(size)
    names = np.array([f"cell-{i:06d}" for i in range(2000 + tag)], dtype=object)[rng.integers(0, 2000 + tag, size)]
    frame = pd.DataFrame({"cell": pd.Series(names, dtype="str"), "id": shuffled, "v": values})
    polars_frame = pl.from_pandas(frame)
    indptr = np.sort(rng.integers(0, size, 20_000 + tag))
    indptr[0], indptr[-1] = 0, size
    matrix = scipy.sparse.csr_array((values, rng.integers(0, 100, size), indptr), shape=(indptr.size - 1, 100))
    condensed = values[: 600 * 599 // 2]
    path = tmp_path / f"pairs-{tag}.parquet"
    pq.write_table(pa.table({"source": shuffled, "value": values}), path, row_group_size=size // 7)
    return {
        "score_indexed shuffled": lambda threads: pairscores.score_indexed(values, shuffled, "median", threads=threads),
        "score_indexed counted": lambda threads: pairscores.score_indexed(values, counted, "mean", threads=threads),
        "score_frame pandas strings": lambda threads: pairscores.score_frame(
            frame, "cell", "v", ["mean", "median"], threads=threads
        ),
        "score_frame polars": lambda threads: pairscores.score_frame(
            polars_frame, "id", "v", ["mean", "median"], threads=threads
        ),
        "score_rows": lambda threads: pairscores.score_rows(matrix, "median", threads=threads),
        "score_exhaustive": lambda threads: pairscores.score_exhaustive(condensed, "median", threads=threads),
        "score_file spilled": lambda threads: pairscores.score_file(
            path, score=["mean", "median"], memory="2MiB", threads=threads
        ),
    }


def assert_same_result(result, expected, what):
    import pandas as pd
    import polars as pl

    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(result, expected, obj=what)
    elif isinstance(expected, pl.DataFrame):
        assert result.equals(expected), what
    elif isinstance(expected, tuple):
        for part, expected_part in zip(result, expected, strict=True):
            np.testing.assert_array_equal(part, expected_part, err_msg=what)
    else:
        np.testing.assert_array_equal(result, expected, err_msg=what)


def test_every_package_entry_gives_the_same_bits_on_any_thread_count(rng, tmp_path):
    for name, call in package_calls(rng, tmp_path, 600_001, 0).items():
        expected = call(1)
        for threads in (2, 3, 7):
            assert_same_result(call(threads), expected, f"{name} on {threads} threads")


def test_python_threads_calling_the_package_at_once_get_their_one_thread_results(rng, tmp_path):
    """The package releases the lock while it works, so these calls overlap (the next test shows it)."""
    work = []
    for tag in range(4):
        for name, call in package_calls(rng, tmp_path, 300_007, tag).items():
            work.append((f"{name} ({tag})", call, call(1)))
    results = []
    start = threading.Barrier(len(work))

    def run(name, call, expected):
        start.wait()
        for _ in range(3):
            results.append((call(2), expected, name))

    run_at_once(run, work)
    # Compared here: pandas' comparison changes the warning filters, which all threads share.
    for result, expected, name in results:
        assert_same_result(result, expected, name)
    assert len(results) == 3 * len(work)


def thread_ids():
    """The threads of this process in two listings, one after the other: a thread just joined may still show in
    one."""
    listings = [{int(name) for name in os.listdir("/proc/self/task")} for _ in range(2)]
    return listings[0] & listings[1]


def test_python_threads_calling_the_package_at_once_overlap_in_their_native_work(rng):
    """Another Python thread, which runs only while it holds the lock, sees the worker threads of more than one
    call at once: a call on one thread does its native work on one worker of its own, which lives for that work
    only. Python's threads, and those that outlast the calls, are not counted."""
    import pairscores

    sources = rng.integers(0, 2**40, 4_000_000)
    values = rng.normal(size=sources.size)
    pairscores.score_indexed(values[:100_000], sources[:100_000], threads=1)
    seen = []
    done = threading.Event()
    python = set()

    def note_python_thread(*_):
        python.add(threading.get_native_id())
        sys.setprofile(None)

    def watch():
        while not done.is_set():
            seen.append(thread_ids())
            done.wait(0.0005)

    start = threading.Barrier(4)

    def run():
        start.wait()
        pairscores.score_indexed(values, sources, "median", threads=1)

    before = thread_ids()
    threading.setprofile(note_python_thread)  # every Python thread started from here on
    try:
        watcher = threading.Thread(target=watch)
        watcher.start()
        run_at_once(run, [()] * 4)
        done.set()
        watcher.join()
    finally:
        threading.setprofile(None)
    lasting = before | python | thread_ids()
    most = max(len(ids - lasting) for ids in seen)
    assert most > 1, f"at most {most} worker threads were seen at once"


def thread_count():
    line = next(line for line in Path("/proc/self/status").read_text().splitlines() if line.startswith("Threads:"))
    return int(line.split()[1])


def test_soak_of_the_package_leaks_no_memory_references_or_threads(rng, tmp_path):
    import pairscores

    small_values = rng.normal(size=40)
    small_sources = rng.integers(0, 8, 40)
    large = package_calls(rng, tmp_path, 200_003, 0)
    references = (sys.getrefcount(small_values), sys.getrefcount(small_sources))

    def calls(small, large_rounds):
        for i in range(small):
            pairscores.score_indexed(small_values, small_sources, ("mean", "median")[i % 2])
            pairscores.score_exhaustive(small_values[:36], threads=2)
        for _ in range(large_rounds):
            for call in large.values():
                call(2)

    calls(1000, 1)  # warm-up: allocator arenas, thread stacks, caches of pandas, polars and pyarrow
    before_memory, before_threads = resident_mib(), thread_count()
    calls(20_000, 4)
    growth = resident_mib() - before_memory
    assert growth < 4 * GROWTH_BOUND_MIB, f"resident memory grew by {growth:.1f} MiB"
    assert (sys.getrefcount(small_values), sys.getrefcount(small_sources)) == references
    assert thread_count() == before_threads


def entries_with_their_arrays(entry):
    """A call of entry with the NumPy arrays its input is made of: the arrays themselves, or what the input's views
    and Arrow buffers hold a reference to, so that any part of the input a call keeps shows in their counts."""
    import pandas as pd
    import polars as pl
    import pyarrow as pa
    import scipy.sparse

    import pairscores

    rng = np.random.default_rng(1)
    size = 200_003  # past the calls that keep the lock
    values = rng.normal(size=size)
    sources = rng.integers(0, 2**40, size)
    if entry == "score_indexed":
        return lambda: pairscores.score_indexed(values, sources, "median"), [values, sources]
    if entry == "score_exhaustive":
        condensed = rng.normal(size=700 * 699 // 2).astype(np.float32)
        return lambda: pairscores.score_exhaustive(condensed, "median"), [condensed]
    if entry == "score_rows":
        indptr = np.arange(0, size + 1, 7, dtype=np.int32)
        indptr[-1] = size
        indices = np.zeros(size, np.int32)
        matrix = scipy.sparse.csr_array((values, indices, indptr), shape=(indptr.size - 1, 1))
        return lambda: pairscores.score_rows(matrix, "median"), [values, indices, indptr]
    # Strings of 10 bytes whose offsets and bytes Arrow reads from NumPy arrays, in place.
    offsets = np.arange(0, 10 * size + 1, 10, dtype=np.int64)
    text = np.frombuffer(b"".join(f"cell-{k:05d}".encode() for k in rng.integers(0, 3000, size)), np.uint8).copy()
    cells = pa.Array.from_buffers(pa.large_string(), size, [None, pa.py_buffer(offsets), pa.py_buffer(text)])
    if entry == "score_frame pandas":
        frame = pd.DataFrame({"id": sources, "v": values}, copy=False)
        return lambda: pairscores.score_frame(frame, "id", "v", ["mean", "median"]), [values, sources]
    if entry == "score_frame pandas strings":
        frame = pd.DataFrame({"cell": pd.arrays.ArrowStringArray(cells), "v": values}, copy=False)
        return lambda: pairscores.score_frame(frame, "cell", "v", ["mean", "median"]), [values, offsets, text]
    table = pa.table({"cell": cells, "id": pa.array(sources), "v": pa.array(values)})
    if entry == "score_frame pyarrow":
        call = lambda: pairscores.score_frame(table, ["cell", "id"], "v", ["mean", "median"])  # noqa: E731
        return call, [values, sources, offsets, text]
    polars_frame = pl.from_arrow(table.select(["id", "v"]))
    return lambda: pairscores.score_frame(polars_frame, "id", "v", ["mean", "median"]), [values, sources]


def arrays_within(call):
    """Every NumPy array that what call closes over holds, however deep."""
    found, seen = [], set()
    unseen = [cell.cell_contents for cell in call.__closure__]
    while unseen:
        held = unseen.pop()
        if id(held) in seen or isinstance(held, type | types.ModuleType | types.FunctionType):
            continue
        seen.add(id(held))
        if isinstance(held, np.ndarray):
            found.append(held)
        unseen.extend(gc.get_referents(held))
    return found


@pytest.mark.parametrize(
    "entry",
    [
        "score_indexed",
        "score_exhaustive",
        "score_rows",
        "score_frame pandas",
        "score_frame pandas strings",
        "score_frame pyarrow",
        "score_frame polars",
    ],
)
def test_no_call_keeps_a_reference_to_its_input(entry):
    """The arrays, and the arrays that the input holds (SciPy's, pandas' blocks), count the same references after 20
    calls. The input held one reference to each of the arrays it is made of, which goes with it."""
    call, made_of = entries_with_their_arrays(entry)
    arrays = made_of + [held for held in arrays_within(call) if not any(held is array for array in made_of)]
    call()  # the first call may fill the caches of pandas and polars

    def counts(arrays):
        return [sys.getrefcount(array) for array in arrays]

    before = counts(arrays)
    for _ in range(20):
        call()
    assert counts(arrays) == before
    del arrays
    held = counts(made_of)
    del call
    assert [count + 1 for count in counts(made_of)] == held, "the input does not hold every array"
