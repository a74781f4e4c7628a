"""Pair lists in files: every format, sorted input streamed and unsorted input spilled within a budget, the scores
bit for bit those of score_frame on the whole file, the temporary folder always removed, and the command line."""

import fcntl
import io
import os
import pty
import shutil
import struct
import subprocess
import sys
import termios
import textwrap

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest

import pairscores
import pairscores._files
from pairscores._files import parse_memory

SIZE = 300_000


@pytest.fixture
def pairs(rng):
    """Pairs in random order with keys of three kinds, a heavy source, missing keys and missing values."""
    ids = rng.integers(-(2**40), 2**40, 3000)
    source = ids[rng.integers(0, ids.size, SIZE)]
    source[rng.random(SIZE) < 0.2] = ids[0]  # one source of about 60 000 pairs
    cells = np.array([f"cell-{i:05d}-{'x' * (i % 7)}" for i in range(ids.size)], dtype=object)
    cell = cells[np.searchsorted(np.sort(ids), source) % ids.size]
    cell[rng.random(SIZE) < 0.01] = None
    value = rng.standard_cauchy(SIZE)
    value[rng.random(SIZE) < 0.01] = np.nan
    weight = rng.integers(-1000, 1000, SIZE).astype(np.int32)
    when = pd.to_datetime("2026-01-01") + pd.to_timedelta(source % 5000, unit="min")
    return pa.table(
        {
            "source": source,
            "cell": pa.array(cell, pa.string()),
            "when": pa.array(when.to_numpy()),
            "value": pa.array(value, from_pandas=False),
            "weight": weight,
        }
    )


def sorted_by(table, key):
    keys = table.column(key)
    order = np.argsort(keys.fill_null(keys.drop_null()[0]).to_numpy(zero_copy_only=False), kind="stable")
    return table.take(order)


def expected(table, key, value, score):
    return pairscores.score_frame(table.to_pandas(), key, value, score)


def write(table, path, kind):
    """Writes table as kind at path; returns what pyarrow reads back, the table score_file must match."""
    if kind == "parquet":
        pq.write_table(table, path, row_group_size=70_000)
        return pq.read_table(path)
    if kind == "folder":
        path.mkdir()
        for index, begin in enumerate(range(0, table.num_rows, 110_000)):
            pq.write_table(table.slice(begin, 110_000), path / f"part-{index}.parquet")
        return pq.read_table(path)
    if kind in ("csv", "tsv"):
        options = pa_csv.WriteOptions(delimiter="\t" if kind == "tsv" else ",")
        if str(path).endswith(".gz"):
            with pa.CompressedOutputStream(str(path), "gzip") as stream:
                pa_csv.write_csv(table, stream, options)
        else:
            pa_csv.write_csv(table, path, options)
        return pa_csv.read_csv(path, parse_options=pa_csv.ParseOptions(delimiter="\t" if kind == "tsv" else ","))
    if kind == "ipc":
        feather.write_feather(table, path)
        return feather.read_table(path)
    with pa.OSFile(str(path), "wb") as file, pa.ipc.new_stream(file, table.schema) as writer:
        writer.write_table(table, max_chunksize=50_000)
    return pa.ipc.open_stream(pa.OSFile(str(path))).read_all()


FORMATS = [
    ("pairs.parquet", "parquet"),
    ("pairs", "folder"),
    ("pairs.csv", "csv"),
    ("pairs.csv.gz", "csv"),
    ("pairs.tsv", "tsv"),
    ("pairs.feather", "ipc"),
    ("pairs.arrows", "stream"),
    ("parquet-without-extension", "parquet"),
    ("csv-without-extension", "csv"),
    ("tsv-without-extension", "tsv"),
]


@pytest.mark.parametrize(("name", "kind"), FORMATS)
def test_every_format_gives_the_scores_of_score_frame_on_the_whole_file(tmp_path, pairs, name, kind):
    path = tmp_path / name
    loaded = write(pairs, path, kind)
    result = pairscores.score_file(path, "cell", ["value", "weight"], ["mean", "median"], progress=False)
    pd.testing.assert_frame_equal(result, expected(loaded, "cell", ["value", "weight"], ["mean", "median"]))


class CountedSpill(pairscores._files.Spill):
    made = 0

    def __init__(self, *arguments, **keywords):
        CountedSpill.made += 1
        super().__init__(*arguments, **keywords)


@pytest.mark.parametrize("key", ["source", "cell", "when"])
@pytest.mark.parametrize("order", ["sorted", "random"])
def test_a_tiny_budget_streams_sorted_input_and_spills_the_rest(tmp_path, monkeypatch, pairs, key, order):
    monkeypatch.setattr(pairscores._files, "Spill", CountedSpill)
    CountedSpill.made = 0
    table = sorted_by(pairs, key) if order == "sorted" else pairs
    path = tmp_path / "pairs.parquet"
    pq.write_table(table, path, row_group_size=100_000)
    result = pairscores.score_file(path, key, ["value", "weight"], ["mean", "median"], memory="1MiB", progress=False)
    pd.testing.assert_frame_equal(result, expected(table, key, ["value", "weight"], ["mean", "median"]))
    # Sorted input never spills; the heavy source of random input makes one range too large to split again.
    assert (CountedSpill.made == 0) == (order == "sorted")


def test_input_sorted_until_late_restarts_as_unsorted(tmp_path, pairs):
    table = sorted_by(pairs, "source")
    table = pa.concat_tables([table, table.slice(0, 1000)])
    path = tmp_path / "pairs.arrows"
    write(table, path, "stream")
    result = pairscores.score_file(path, memory="2MiB", score="mean", progress=False)
    pd.testing.assert_frame_equal(result, expected(table, "source", "value", "mean"))


@pytest.mark.parametrize("suffix", [".parquet", ".csv", ".tsv"])
def test_scores_written_to_a_file(tmp_path, pairs, suffix):
    path = tmp_path / "pairs.parquet"
    pq.write_table(pairs, path)
    output = tmp_path / f"scores{suffix}"
    assert pairscores.score_file(path, value="value", score=["mean", "median"], output=output, memory="1MiB") is None
    frame = expected(pairs, "source", "value", ["mean", "median"])
    if suffix == ".parquet":
        written = pd.read_parquet(output)
    else:
        written = pd.read_csv(output, sep="\t" if suffix == ".tsv" else ",", dtype={"source": np.int64})
        written = written.astype({name: np.float32 for name in frame.columns[1:]})
    pd.testing.assert_frame_equal(written, frame, check_dtype=suffix == ".parquet")


def test_empty_and_all_missing_inputs(tmp_path):
    path = tmp_path / "pairs.parquet"
    pq.write_table(pa.table({"source": pa.array([None, None], pa.int64()), "value": [1.0, 2.0]}), path)
    result = pairscores.score_file(path, progress=False)
    assert list(result.columns) == ["source", "value"]
    assert len(result) == 0


@pytest.fixture
def temporary(tmp_path, monkeypatch):
    folder = tmp_path / "tmp"
    folder.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(folder))
    return folder


def test_the_temporary_folder_is_removed_after_success_and_after_an_error(tmp_path, temporary, pairs):
    path = tmp_path / "pairs.csv"
    write(pairs, path, "csv")
    pairscores.score_file(path, "cell", memory="1MiB", progress=False)
    assert list(temporary.iterdir()) == []
    with open(path, "a") as file:
        file.write("1,2\n")  # a row short of columns, read long after the spill has begun
    with pytest.raises(ValueError, match="Expected 5 columns, got 2"):
        pairscores.score_file(path, "cell", memory="1MiB", progress=False)
    assert list(temporary.iterdir()) == []


def test_the_temporary_folder_is_removed_after_sigint(tmp_path, rng):
    path = tmp_path / "pairs.parquet"
    size = 4_000_000
    pq.write_table(pa.table({"source": rng.integers(0, 2**40, size), "value": rng.normal(size=size)}), path)
    folder = tmp_path / "tmp"
    folder.mkdir()
    script = textwrap.dedent(
        f"""
        import os, signal, threading, pairscores
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        pairscores.score_file({str(path)!r}, memory="8MiB", progress=False)
        """
    )
    child = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env={**os.environ, "TMPDIR": str(folder)}
    )
    assert child.returncode != 0
    assert "KeyboardInterrupt" in child.stderr
    assert list(folder.iterdir()) == []


def run_command(*arguments, **keywords):
    return subprocess.run([sys.executable, "-m", "pairscores", *arguments], capture_output=True, text=True, **keywords)


def test_the_command_line_writes_csv_to_stdout(tmp_path, pairs):
    path = tmp_path / "pairs.parquet"
    pq.write_table(pairs, path)
    done = run_command("score", str(path), "--source", "cell", "--value", "value", "weight", "--score", "median")
    assert done.returncode == 0
    assert done.stderr == ""  # no progress bar where stderr is no terminal
    frame = expected(pairs, "cell", ["value", "weight"], "median")
    written = pd.read_csv(io.StringIO(done.stdout)).astype({name: np.float32 for name in frame.columns[1:]})
    pd.testing.assert_frame_equal(written, frame, check_dtype=False)


@pytest.fixture
def bad_inputs(tmp_path):
    pq.write_table(pa.table({"source": pa.array([[1], [2]]), "value": [1.0, 2.0]}), tmp_path / "lists.parquet")
    (tmp_path / "short.csv").write_text("source,value\n1,2.0\n3\n")
    (tmp_path / "good.csv").write_text("source,value\n1,2.0\n3,4.0\n")
    (tmp_path / "garbage.parquet").write_bytes(b"PAR1 but no more")
    return tmp_path


@pytest.mark.parametrize(
    ("arguments", "status", "message"),
    [
        (["score", "missing.parquet"], 1, "no such file or folder"),
        (["score", "good.csv", "--value", "weight"], 1, "no column 'weight'"),
        (["score", "lists.parquet"], 1, "cannot be a key"),
        (["score", "short.csv"], 1, "Expected 2 columns, got 1"),
        (["score", "garbage.parquet"], 1, "cannot read"),
        (["score", "good.csv", "--memory", "lots"], 1, "memory must be"),
        (["score", "good.csv", "--threads", "0"], 1, "threads must be at least 1"),
        (["score", "short.csv", "--score", "mode"], 2, "invalid choice"),
        (["score"], 2, "the following arguments are required"),
        (["rank", "short.csv"], 2, "invalid choice"),
    ],
)
def test_the_command_line_exit_statuses_and_messages(bad_inputs, arguments, status, message):
    done = run_command(*arguments, cwd=bad_inputs)
    assert done.returncode == status
    assert message in done.stderr
    assert "Traceback" not in done.stderr
    if status == 1:
        assert done.stderr.count("\n") == 1


def test_the_command_line_help_and_console_script():
    done = run_command("score", "--help")
    assert done.returncode == 0
    assert "examples:" in done.stdout
    script = shutil.which("pairscores")
    if script is not None:
        assert subprocess.run([script, "--help"], capture_output=True).returncode == 0


def test_the_progress_bar_shows_on_a_terminal_and_when_forced(tmp_path, pairs, capsys):
    path = tmp_path / "pairs.parquet"
    pq.write_table(pairs, path)
    pairscores.score_file(path, progress=True)
    assert "scoring" in capsys.readouterr().err
    pairscores.score_file(path)
    assert capsys.readouterr().err == ""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # a terminal 100 columns wide
    done = subprocess.run(
        [sys.executable, "-m", "pairscores", "score", str(path), "-o", str(tmp_path / "scores.csv")],
        stderr=follower,
        stdout=subprocess.DEVNULL,
    )
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 1 << 16)
        except OSError:  # the other end closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    shown = shown.decode()
    assert done.returncode == 0
    assert "rows" in shown
    assert "scoring" in shown


@pytest.mark.parametrize(
    ("memory", "budget"),
    [(1024, 1024), ("2GiB", 2 * 2**30), ("500 MB", 500 * 10**6), ("1.5k", 1500), ("64mib", 64 * 2**20)],
)
def test_memory_budgets(memory, budget):
    assert parse_memory(memory) == budget


@pytest.mark.parametrize(
    ("memory", "error"),
    [("lots", ValueError), ("2 GiBs", ValueError), (0, ValueError), (True, TypeError), (2.5, TypeError)],
)
def test_memory_budgets_refused(memory, error):
    with pytest.raises(error, match="memory must be"):
        parse_memory(memory)
