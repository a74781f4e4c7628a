"""Timing helpers shared by the benchmarks: medians of repeated runs, ratios, peak resident memory, the floor."""

import ctypes
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

SLOW_SECONDS = 2.0


def median_seconds(call, repeats=5, warmup=1):
    """Median wall time of call() over repeats, after warmup calls; also returns the last result. A call slower
    than SLOW_SECONDS is timed once."""
    result = None
    for _ in range(warmup):
        started = time.perf_counter()
        result = call()
        if time.perf_counter() - started > SLOW_SECONDS:
            return time.perf_counter() - started, result
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - started)
    return statistics.median(times), result


def format_seconds(seconds):
    return f"{seconds * 1e3:10.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:10.1f} us"


class Table:
    """Prints one line per contender beside ours, with ours/theirs."""

    def __init__(self, title):
        self.title = title
        self.ours = None
        print(f"\n{title}")

    def row(self, name, seconds, ours=False, extra=""):
        if ours:
            self.ours = seconds
            ratio = ""
        else:
            ratio = f"   ours/theirs = {self.ours / seconds:6.3f}" if self.ours else ""
        print(f"  {name:<44}{format_seconds(seconds)}{ratio}{extra}")


def peak_rss_of(code):
    """Peak resident set size, in MiB, of a fresh interpreter running code."""
    # VmHWM is the high-water mark of this process's own memory map. ru_maxrss is not: a child started by
    # vfork and exec inherits its parent's peak through it.
    script = code + (
        "\nprint(next(line.split()[1] for line in open('/proc/self/status') if line.startswith('VmHWM:')))"
    )
    output = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    return int(output.split()[-1]) / 1024


_FLOOR_SOURCE = Path(__file__).with_name("floor.cpp")
_FLOOR_LIBRARY = Path(__file__).resolve().parent.parent / "build" / "bench" / "floor.so"


def _floor_library():
    if not _FLOOR_LIBRARY.exists() or _FLOOR_LIBRARY.stat().st_mtime < _FLOOR_SOURCE.stat().st_mtime:
        _FLOOR_LIBRARY.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(
            ["g++", "-std=c++17", "-O2", "-shared", "-fPIC", "-pthread", str(_FLOOR_SOURCE), "-o", str(_FLOOR_LIBRARY)],
            check=True,
        )
    library = ctypes.CDLL(str(_FLOOR_LIBRARY))
    library.stream_read_seconds.restype = ctypes.c_double
    library.stream_read_seconds.argtypes = [
        ctypes.POINTER(ctypes.c_void_p),
        ctypes.POINTER(ctypes.c_int64),
        ctypes.c_int,
        ctypes.c_int,
        ctypes.c_int,
    ]
    library.stream_copy_seconds.restype = ctypes.c_double
    library.stream_copy_seconds.argtypes = [
        ctypes.POINTER(ctypes.c_void_p),
        ctypes.POINTER(ctypes.c_void_p),
        ctypes.POINTER(ctypes.c_int64),
        ctypes.c_int,
        ctypes.c_int,
    ]
    library.radix_rows_seconds.restype = ctypes.c_double
    library.radix_rows_seconds.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    return library


def copy_floor_seconds(arrays, repeats=5):
    """One streaming read and write of the arrays' bytes on one thread, by the benchmarks' C++ helper."""
    arrays = [np.ascontiguousarray(array) for array in arrays]
    targets = [np.empty_like(array) for array in arrays]
    count = len(arrays)
    sources = (ctypes.c_void_p * count)(*(array.ctypes.data for array in arrays))
    destinations = (ctypes.c_void_p * count)(*(array.ctypes.data for array in targets))
    sizes = (ctypes.c_int64 * count)(*(array.nbytes for array in arrays))
    return _floor_library().stream_copy_seconds(sources, destinations, sizes, count, repeats)


def radix_rows_floor_seconds(matrix, threads, repeats=5):
    """One LSD radix sort of each row's 64-bit (order key, column) items on threads threads, by the C++ helper."""
    matrix = np.ascontiguousarray(matrix, dtype=np.float32)
    rows, columns = matrix.shape
    return _floor_library().radix_rows_seconds(matrix.ctypes.data, rows, columns, threads, repeats)


def floor_seconds(arrays, threads, repeats=7):
    """The floor of a call: the best of several streaming reads of the arrays' bytes on threads threads, by the
    benchmarks' own C++ helper (bench/floor.cpp, compiled on first use)."""
    arrays = [np.ascontiguousarray(array) for array in arrays]
    count = len(arrays)
    pointers = (ctypes.c_void_p * count)(*(array.ctypes.data for array in arrays))
    sizes = (ctypes.c_int64 * count)(*(array.nbytes for array in arrays))
    return _floor_library().stream_read_seconds(pointers, sizes, count, threads, repeats)
