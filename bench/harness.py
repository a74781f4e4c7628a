"""Timing helpers shared by the benchmarks: medians of repeated runs, ratios, peak resident memory."""

import statistics
import subprocess
import sys
import time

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
