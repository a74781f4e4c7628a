"""The package on the inputs people have: any row order, the native dtypes read in place, keys of every kind, missing
data, several scores at once, CSR row pointers; and calls that leave the interpreter to other threads and to Ctrl-C."""

import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
import scipy.sparse

import pairscores
import scores


def module_reference(values, sources, score):
    """The module on the pairs sorted stably by source, the sources as dense int32 codes."""
    order = np.argsort(sources, kind="stable")
    ordered = np.asarray(sources)[order]
    distinct, codes = np.unique(ordered, return_inverse=True)
    _, result = scores._score_indexed(np.asarray(values)[order].astype(np.float32), codes.astype(np.int32), score, 2)
    return distinct, result


# Ranges that take each way of grouping: a counting pass, radix passes over packed keys, radix passes over wide keys.
SOURCE_RANGES = {"counting": 3000, "packed": 2**31, "wide": 2**62}


@pytest.mark.parametrize("order", ["sorted", "shuffled"])
@pytest.mark.parametrize("source_range", SOURCE_RANGES)
@pytest.mark.parametrize("source_dtype", [np.int32, np.int64, np.uint32, np.uint64])
@pytest.mark.parametrize("value_dtype", [np.float32, np.float64])
def test_any_order_and_dtype_gives_the_bits_of_a_stable_sort(rng, value_dtype, source_dtype, source_range, order):
    info = np.iinfo(source_dtype)
    high = min(SOURCE_RANGES[source_range], int(info.max) - max(int(info.min), -(2**62)))
    size = 150_000  # enough pairs for two threads in every pass
    distinct = rng.integers(0, high, 20_000, dtype=np.uint64).astype(np.int64) + max(int(info.min), -(2**62))
    sources = rng.choice(distinct, size).astype(source_dtype)
    if order == "sorted":
        sources.sort()
    values = (rng.standard_cauchy(size) * 10).astype(value_dtype)
    values[rng.integers(0, size, 50)] = np.nan
    for score in ("mean", "median"):
        expected_sources, expected = module_reference(values, sources, score)
        result_sources, result = pairscores.score_indexed(values, sources, score, threads=2)
        assert result_sources.dtype == sources.dtype
        np.testing.assert_array_equal(result_sources, expected_sources)
        np.testing.assert_array_equal(result, expected)


def reference_frame(frame, key, score, dropna=True):
    """pandas' own group-by, on the values rounded to float32: the mean of their magnitudes in double precision,
    rounded once to float32, and the upper middle value, itself one of the values."""
    rounded = frame["v"].astype(np.float32)
    if score == "mean":
        rounded = rounded.abs().astype(np.float64)
    grouped = frame.assign(v=rounded).groupby(key, sort=True, observed=True, dropna=dropna)["v"]
    result = grouped.mean() if score == "mean" else grouped.quantile(0.5, interpolation="higher")
    return result.astype(np.float32)


def key_columns(rng, size):
    codes = rng.integers(0, 40, size)
    barcodes = np.array([f"AAAC{c:04d}GT{c * 7 % 13:02d}-1" for c in range(40)], dtype=object)
    start = np.datetime64("2026-01-01T00:00:00", "ns")
    return {
        "int64_past_int32": codes.astype(np.int64) * 2**40 - 2**62,
        "uint64": codes.astype(np.uint64) * 2**58,
        "int8": (codes - 20).astype(np.int8),
        "bool": codes % 2 == 0,
        "string": barcodes[codes],
        "categorical": pd.Categorical(barcodes[codes], categories=[*barcodes[::-1].tolist(), "unseen"]),
        "date": (start + codes.astype("timedelta64[D]")).astype("datetime64[D]"),
        "datetime": start + codes.astype("timedelta64[s]"),
        "datetime_utc": pd.DatetimeIndex(start + codes.astype("timedelta64[s]")).tz_localize("UTC").as_unit("us"),
        # hours across a change of the clocks, where the wall times do not sort as the instants do
        "datetime_in_a_zone": pd.DatetimeIndex(
            np.datetime64("2026-10-25T00:00", "ns") + codes.astype("timedelta64[h]") // 8
        )
        .tz_localize("UTC")
        .tz_convert("Europe/Berlin"),
        "duration": codes.astype("timedelta64[ms]"),
    }


@pytest.mark.parametrize("score", ["mean", "median"])
@pytest.mark.parametrize("kind", list(key_columns(np.random.default_rng(0), 1)))
def test_every_key_kind_matches_pandas_group_by(rng, kind, score):
    size = 3000
    frame = pd.DataFrame({"k": key_columns(rng, size)[kind], "v": rng.normal(size=size)})
    result = pairscores.score_frame(frame, "k", "v", score)
    expected = reference_frame(frame, "k", score)
    assert result["k"].dtype == frame["k"].dtype
    pd.testing.assert_series_equal(result["k"], expected.index.to_series(name="k").reset_index(drop=True))
    np.testing.assert_array_equal(result["v"], expected.to_numpy(np.float32))


@pytest.mark.parametrize("score", ["mean", "median"])
@pytest.mark.parametrize(
    "kind", ["int64_past_int32", "uint64", "int8", "bool", "string", "date", "datetime", "duration"]
)
def test_every_key_kind_matches_polars_group_by(rng, kind, score):
    size = 3000
    frame = pl.DataFrame({"k": key_columns(rng, size)[kind], "v": rng.normal(size=size).astype(np.float32)})
    # The mean in double precision rounded once; the median, an element of the data, exactly.
    magnitudes = pl.col("v").abs().cast(pl.Float64).mean()
    statistic = magnitudes if score == "mean" else pl.col("v").quantile(0.5, interpolation="higher")
    expected = frame.group_by("k").agg(statistic.cast(pl.Float32)).sort("k")
    result = pairscores.score_frame(frame, "k", "v", score)
    assert result.schema["k"] == frame.schema["k"]
    assert result["k"].to_list() == expected["k"].to_list()
    np.testing.assert_array_equal(result["v"].to_numpy(), expected["v"].to_numpy())


def test_a_polars_categorical_groups_like_polars(rng):
    frame = pl.DataFrame({"k": pl.Series(["b", "a", "c", "a", "b"], dtype=pl.Categorical), "v": [1.0, 2, 3, 4, 5]})
    expected = frame.group_by("k").agg(pl.col("v").abs().mean()).sort("k")
    result = pairscores.score_frame(frame, "k", "v")
    assert result["k"].to_list() == expected["k"].to_list()
    np.testing.assert_array_equal(result["v"].to_numpy(), expected["v"].to_numpy().astype(np.float32))


def test_pandas_missing_data():
    frame = pd.DataFrame(
        {
            "k": pd.array([3, 1, None, 3, 1, 2, 2], dtype="Int64"),
            "v": [np.nan, 1.0, 5.0, -4.0, None, np.nan, np.nan],
            "w": pd.array([1.0, None, 2.0, 3.0, 4.0, 5.0, None], dtype="Float64"),
        }
    )
    result = pairscores.score_frame(frame, "k", ["v", "w"], ["mean", "median"])
    expected = pd.DataFrame(
        {
            "k": pd.array([1, 2, 3], dtype="Int64"),
            "v_mean": np.float32([1, np.nan, 4]),
            "v_median": np.float32([1, np.nan, -4]),
            "w_mean": np.float32([4, 5, 2]),
            "w_median": np.float32([4, 5, 3]),
        }
    )
    pd.testing.assert_frame_equal(result, expected)
    with pytest.raises(ValueError, match="column 'k' has a missing value at row 2"):
        pairscores.score_frame(frame, "k", "v", missing="raise")
    with pytest.raises(ValueError, match="column 'w' has a missing value at row 1"):
        pairscores.score_frame(frame.dropna(subset="k"), "k", ["w", "v"], missing="raise")


# Rounded to float64 first, 2^54 + 2^30 + 1 would land on 2^54 + 2^30, halfway between two float32s, and round to
# even, down; rounded once, it rounds up.
TWICE_ROUNDED = 2**54 + 2**30 + 1


@pytest.mark.parametrize("dtype", ["Int64", "UInt64"])
@pytest.mark.parametrize("other", [5, None], ids=["none missing", "another source's value missing"])
def test_pandas_nullable_integer_values_round_once_to_float32(dtype, other):
    frame = pd.DataFrame({"k": [0, 0, 1], "v": pd.array([TWICE_ROUNDED, TWICE_ROUNDED, other], dtype=dtype)})
    result = pairscores.score_frame(frame, "k", "v", ["median", "mean"])
    once = np.array([TWICE_ROUNDED], np.uint64).astype(np.float32)[0]
    assert result["v_median"][0] == once
    assert result["v_mean"][0] == once


@pytest.mark.parametrize("kind", [pa.float64(), pa.float32()])
def test_pandas_arrow_floats_count_nan_as_pandas_group_by_does(rng, kind):
    """NaN in an ArrowDtype float column counts and makes the mean NaN, null is skipped, and quantiles skip NaN:
    pandas' own group-by, with one source of nothing but NaN and null and one of no NaN."""
    size = 2000
    values = rng.normal(size=size)
    values[rng.random(size) < 0.1] = np.nan
    keys = rng.integers(0, 30, size)
    values[keys == 0] = np.nan
    nulls = rng.random(size) < 0.1
    nulls[keys == 1] = False
    values[keys == 1] = np.abs(values[keys == 1])
    column = pa.array(values, kind, mask=nulls, from_pandas=False)
    frame = pd.DataFrame({"k": keys, "v": pd.array(column, dtype=pd.ArrowDtype(kind))})
    result = pairscores.score_frame(frame, "k", "v", ["count", "mean", "median", ("quantile", 0.9)])
    grouped = frame.groupby("k")["v"]
    np.testing.assert_array_equal(result["v_count"], grouped.count().to_numpy(np.int64))
    rounded = frame.assign(v=frame["v"].astype(pd.ArrowDtype(pa.float32())).abs().astype("float64[pyarrow]"))
    expected_mean = rounded.groupby("k")["v"].mean().to_numpy(np.float32, na_value=np.nan)
    np.testing.assert_array_equal(result["v_mean"], expected_mean)
    for name, q in (("v_median", 0.5), ("v_q0.9", 0.9)):
        higher = grouped.quantile(q, interpolation="higher").to_numpy(np.float32, na_value=np.nan)
        # pandas takes position ceil(q (m - 1)) and pairscores floor(q m) of the m values that are no NaN: compared
        # where the two agree
        m = frame.assign(v=frame["v"].isna() | np.isnan(values)).groupby("k")["v"].apply(lambda nan: (~nan).sum())
        m = m.to_numpy()
        agree = np.floor(q * m) == np.ceil(q * (m - 1))
        assert agree.sum() > 10, agree
        np.testing.assert_array_equal(result[name].to_numpy()[agree], higher[agree])


def test_polars_missing_data():
    frame = pl.DataFrame({"k": ["b", None, "a", "b", None, "a"], "v": [float("nan"), 2.0, None, 1.0, -3.0, None]})
    result = pairscores.score_frame(frame, "k", "v", ["mean", "median"])
    assert result["k"].to_list() == [None, "a", "b"]  # polars keeps the rows without a key as a group, first
    np.testing.assert_array_equal(result["v_mean"].to_numpy(), np.float32([2.5, np.nan, np.nan]))
    np.testing.assert_array_equal(result["v_median"].to_numpy(), np.float32([2.0, np.nan, np.nan]))
    with pytest.raises(ValueError, match="column 'k' has a missing value at row 1"):
        pairscores.score_frame(frame, "k", "v", missing="raise")
    with pytest.raises(ValueError, match="column 'v' has a missing value at row 1"):
        pairscores.score_frame(frame.drop_nulls("k"), "k", "v", missing="raise")


def test_several_scores_and_columns_name_their_results(rng):
    frame = pd.DataFrame({"k": rng.integers(0, 50, 5000), "a": rng.normal(size=5000), "b": rng.normal(size=5000)})
    result = pairscores.score_frame(frame, "k", ["b", "a"], ["median", "mean"])
    assert list(result.columns) == ["k", "b_median", "b_mean", "a_median", "a_mean"]
    for column in ("a", "b"):
        for score in ("mean", "median"):
            single = pairscores.score_frame(frame, "k", column, score)
            np.testing.assert_array_equal(result[f"{column}_{score}"], single[column])


@pytest.mark.parametrize("score", ["mean", "median"])
@pytest.mark.parametrize("indptr_dtype", [np.int32, np.int64])
@pytest.mark.parametrize("value_dtype", [np.float32, np.float64])
def test_score_rows_reads_indptr_in_place(rng, value_dtype, indptr_dtype, score):
    matrix = scipy.sparse.random(2000, 300, density=0.02, format="csr", random_state=1, dtype=value_dtype)
    matrix.indptr = matrix.indptr.astype(indptr_dtype)
    counts = np.diff(matrix.indptr)
    rows = np.repeat(np.arange(matrix.shape[0], dtype=np.int32), counts)
    _, expected = scores._score_indexed(matrix.data.astype(np.float32), rows, score, 2)
    result = pairscores.score_rows(matrix, score)
    np.testing.assert_array_equal(result[counts > 0], expected)
    assert (counts == 0).any()
    assert np.isnan(result[counts == 0]).all()


LONG_CALL = """
import numpy as np, pairscores
rng = np.random.default_rng(0)
sources = rng.integers(0, 2**40, 20_000_000)
values = rng.normal(size=sources.size)
sources_copy, values_copy = sources.copy(), values.copy()
"""


def longest_wait_share(call):
    """The longest time another Python thread waited for the lock during call(), as a share of the call's time.
    With the interpreter never asked to switch threads on its own, the other thread runs only while the call has
    given the lock up; it notes the time every half millisecond that it runs."""
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            done.wait(0.0005)

    interval = sys.getswitchinterval()
    ticker = threading.Thread(target=tick)
    ticker.start()
    sys.setswitchinterval(1000.0)
    try:
        done.wait(0.01)  # the ticker is ticking
        start = time.perf_counter()
        call()
        end = time.perf_counter()
    finally:
        sys.setswitchinterval(interval)
        done.set()
        ticker.join()
    during = [start, *(t for t in ticks if start < t < end), end]
    return float(np.diff(during).max()) / (end - start)


def long_calls(entry, tmp_path):
    """A call of entry that takes a few hundred milliseconds (score_rows, whose work is the cheapest per value,
    some tens), on one thread fewer than a two-core machine has."""
    rng = np.random.default_rng(0)
    size = 8_000_000
    sources = rng.integers(0, 2**40, size)
    values = rng.normal(size=size)
    if entry == "score_indexed":
        return lambda: pairscores.score_indexed(values, sources, "median", threads=1)
    if entry == "score_frame strings":
        import pyarrow as pa

        names = pa.array([f"cell-{i:07d}" for i in range(200_000)])
        cells = pa.DictionaryArray.from_arrays(pa.array(rng.integers(0, 200_000, size)), names).cast(pa.string())
        frame = pd.DataFrame({"cell": pd.arrays.ArrowStringArray(cells), "v": values})
        return lambda: pairscores.score_frame(frame, "cell", "v", ["mean", "median"], threads=1)
    if entry == "score_rows":
        data = rng.normal(size=4 * size).astype(np.float32)
        indptr = np.arange(0, data.size + 1, 32, dtype=np.int32)
        matrix = scipy.sparse.csr_array((data, np.zeros(data.size, np.int32), indptr), shape=(indptr.size - 1, 1))
        return lambda: pairscores.score_rows(matrix, "median", threads=1)
    if entry == "score_rows, a value a row":
        # As many row pointers as values: their check is a large share of a mean's work.
        data = rng.normal(size=4 * size).astype(np.float32)
        indptr = np.arange(0, data.size + 1, dtype=np.int64)
        matrix = scipy.sparse.csr_array((data, np.zeros(data.size, np.int32), indptr), shape=(indptr.size - 1, 1))
        return lambda: pairscores.score_rows(matrix, "mean", threads=1)
    import pyarrow as pa
    import pyarrow.parquet as pq

    path = tmp_path / "pairs.parquet"
    pq.write_table(pa.table({"source": sources, "value": values}), path, row_group_size=size // 8)
    return lambda: pairscores.score_file(path, score=["mean", "median"], threads=1)


@pytest.mark.parametrize(
    "entry", ["score_indexed", "score_frame strings", "score_rows", "score_rows, a value a row", "score_file"]
)
def test_another_thread_never_waits_long_for_the_lock_during_a_call(entry, tmp_path):
    """Only the checks and the results' assembly may keep the lock: another thread waits for a small share of the
    call at most, at any one time (a tenth or less, even on two busy cores). Keeping it for the main work (the
    grouping, the keys' encoding, score_rows' scoring or its check of the row pointers) makes that a quarter or
    more. The best of three calls is
    taken, in case the machine stalls the other thread."""
    call = long_calls(entry, tmp_path)
    call()  # first-call costs: imports, allocator arenas, thread stacks
    shares = []
    for _ in range(3):
        shares.append(longest_wait_share(call))
        if shares[-1] < 0.2:
            break
    assert min(shares) < 0.2, f"another thread waited for {min(shares):.0%} of the call at best"


def run_child(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300)


def test_ctrl_c_stops_a_call_and_the_next_one_is_right():
    """The first call would run for hours: the condensed vector of 440 000 sources, 97 billion zeros read from
    pages that are never backed (a mapping without reserve), so a call that ignored Ctrl-C would time the child
    out. The second is a grouping call on real data: its inputs must come out untouched."""
    code = (
        LONG_CALL
        + """
import mmap, os, signal, threading
MAP_NORESERVE = 0x4000
n = 440_000
zeros = mmap.mmap(-1, n * (n - 1) // 2 * 4, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | MAP_NORESERVE)
condensed = np.frombuffer(zeros, np.float32)
expected = pairscores.score_indexed(values[:100_000], sources[:100_000])
for call in (
    lambda: pairscores.score_exhaustive(condensed, "median", threads=2),
    lambda: pairscores.score_frame(
        __import__("pandas").DataFrame({"source": sources, "value": values}), score=["mean", "median"]
    ),
):
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT))
    timer.start()
    try:
        call()
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted")
    timer.join()
assert (sources == sources_copy).all() and (values == values_copy).all()
again = pairscores.score_indexed(values[:100_000], sources[:100_000])
assert all((a == b).all() for a, b in zip(again, expected))
print("ok", threading.active_count())
"""
    )
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert run.stdout.split() == ["interrupted", "interrupted", "ok", "1"], run.stderr


def test_memory_error_under_an_address_space_limit(tmp_path):
    """Each call gets room for what Python and pyarrow need on its side, but not for the native work: the
    MemoryError must come from the native allocation (std::bad_alloc) or a worker thread that cannot start, and
    the process must live on. score_exhaustive needs almost nothing but its threads, so it runs first, before any
    thread stack is cached."""
    path = tmp_path / "pairs.parquet"
    code = (
        LONG_CALL
        + f"""
import resource, scipy.sparse, pandas as pd, pyarrow as pa, pyarrow.parquet as pq
frame = pd.DataFrame({{"source": sources, "value": values}})
matrix = scipy.sparse.csr_array((values, sources % 1000, np.arange(sources.size + 1)), shape=(sources.size, 1000))
condensed = values[: 6000 * 5999 // 2].astype(np.float32)
pq.write_table(pa.table({{"source": sources[:5_000_000], "value": values[:5_000_000]}}), {str(path)!r})
NATIVE_MESSAGES = ("std::bad_alloc", "Resource temporarily unavailable")
def used():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
calls = {{
    "score_exhaustive": (4, lambda: pairscores.score_exhaustive(condensed, "median", threads=2)),
    "score_indexed": (64, lambda: pairscores.score_indexed(values, sources)),
    "score_frame": (64, lambda: pairscores.score_frame(frame, score=["mean", "median"])),
    "score_rows": (32, lambda: pairscores.score_rows(matrix, "median")),
    "score_file": (200, lambda: pairscores.score_file({str(path)!r}, memory="4GiB")),
}}
for name, (headroom, call) in calls.items():
    resource.setrlimit(resource.RLIMIT_AS, (used() + headroom * 2**20, resource.RLIM_INFINITY))
    try:
        call()
        print(name, "returned")
    except MemoryError as error:
        print(name, "MemoryError", "native" if str(error) in NATIVE_MESSAGES else error)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(pairscores.score_indexed([1.0, 3.0], [0, 0])[1][0])
"""
    )
    run = run_child(code)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    names = ("score_exhaustive", "score_indexed", "score_frame", "score_rows", "score_file")
    assert lines[:-1] == [f"{name} MemoryError native" for name in names], run.stdout
    assert lines[-1] == "2.0"


# Each call scores values that are all 1, so every score of an answer is 1 however the keys were grouped; a pair
# placed twice and another never would bring in a value that is not.
RACED_CALLS = {
    "indexed": """
sources, result = pairscores.score_indexed(values, keys, ["mean", "median"][call % 2], threads=2)
assert (np.diff(sources) > 0).all() and (result == 1).all(), (sources, result)
""",
    # float keys are encoded natively, by their range or by hashing; the frame shares the keys' memory
    "encoded": """
frame = pd.DataFrame({"k": keys.view(np.float64), "v": values}, copy=False)
result = pairscores.score_frame(frame, "k", "v", ["mean", "median"][call % 2], threads=2)
assert (result["v"] == 1).all(), result  # its keys are read back from rows that may have changed again
""",
}


def assert_races_never_crash(setup, call, calls, error, word):
    """Runs setup (which defines race(), writing the input until stop is set) on a thread of its own while a child
    process makes call calls times: each must answer or raise error with word in its message, and the child must
    live. Returns how many calls raised."""
    code = f"""
import threading, time, numpy as np, pandas as pd, pyarrow as pa, pairscores
stop = threading.Event()
{textwrap.dedent(setup)}
writer = threading.Thread(target=race, daemon=True)
writer.start()
raised = 0
for call in range({calls}):
    try:
{textwrap.indent(textwrap.dedent(call).strip(), " " * 8)}
    except {error} as error:
        assert "{word}" in str(error), error
        raised += 1
stop.set()
writer.join()
print("alive", raised)
"""
    run = run_child(code)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.startswith("alive"), run.stdout
    return int(run.stdout.split()[1])


@pytest.mark.parametrize(
    ("source_range", "call", "detected"),
    [(1000, "indexed", True), (2**40, "indexed", True), (1000, "encoded", False)],
    ids=["counting pass", "radix passes", "encoded keys"],
)
def test_another_thread_writing_the_sources_gives_an_error_or_a_right_answer(source_range, call, detected):
    """The lock is released while the sources are read more than once: values written in between, far outside the
    range an earlier pass saw and at moving positions, give the RuntimeError or an answer whose every score is
    right, never a crash. A grouping pass checks that it placed every pair once, so at least a third of its 30
    calls, which each see several writes, raise (nearly all do); the encoding clamps each key to the range it
    found, and answers."""
    setup = f"""
keys = np.random.default_rng(0).integers(0, {source_range}, 4_000_000)
values = np.ones(keys.size)
def race():
    # Each write is undone a little later, so that one pass may see the keys in range and the next one far outside
    # it.
    i = 0
    while not stop.is_set():
        written = keys[i % 997::997]
        saved = written.copy()
        written[:] = (10**12, -(10**12), 2**62, 5)[i % 4]
        time.sleep(0.004 * (i % 3))
        written[:] = saved
        time.sleep(0.004 * (i % 5))
        i += 1
"""
    raised = assert_races_never_crash(setup, RACED_CALLS[call], 30, "RuntimeError", "changed")
    assert raised >= 10 if detected else raised == 0, f"{raised} of 30 calls raised"


@pytest.mark.parametrize("kind", ["string", "large_binary"])
def test_another_thread_rewriting_string_offsets_never_crashes_the_call(kind):
    """Offsets past the end of the bytes, written and undone while the keys are encoded and their first keys
    read back: the last offset with two inner ones, so that a bound taken from the offsets themselves would let
    the inner ones through, in the middle and at the first row of a group. Every call raises or answers; none reads
    outside the bytes."""
    setup = f"""
n = 1_000_000
base = pa.array([f"k{{j % 5000:05d}}" * (1 + j % 4) for j in range(n)], pa.{kind}())
width = np.int32 if pa.types.is_binary(base.type) or pa.types.is_string(base.type) else np.int64
offsets = np.frombuffer(base.buffers()[1], width).copy()
data = np.frombuffer(base.buffers()[2], np.uint8).copy()
keys = pa.Array.from_buffers(base.type, n, [None, pa.py_buffer(offsets), pa.py_buffer(data)])
table = pa.table({{"k": keys, "v": np.ones(n)}})
first = 2500  # rows 0 to 4999 are the first of their groups
inner = [n // 2, n // 2 + 1, first, first + 1]
saved = offsets[inner + [n]].copy()
def race():
    while not stop.is_set():
        offsets[n] = 2**30
        offsets[inner] = [2**30 - 7, 2**30 - 3, 2**30 - 7, 2**30 - 3]
        offsets[inner + [n]] = saved
"""
    assert_races_never_crash(setup, 'pairscores.score_frame(table, "k", "v", threads=3)', 80, "ValueError", "outside")
