"""pairscores.dask on a local cluster of two worker processes (loopback only), against the single-machine result:
unsorted frames, source columns sorted across partitions, known divisions, keys of every kind, a worker lost in the
middle of a computation, and workers that spill to disk."""

import itertools
import os
import signal
import time

import numpy as np
import pandas as pd
import pytest

import pairscores
from pairscores._arguments import scores_of

dd = pytest.importorskip("dask.dataframe", reason="Dask is optional: pairscores[dask]")
distributed = pytest.importorskip("distributed", reason="distributed is optional: pairscores[dask]")
import dask  # noqa: E402
import dask.callbacks  # noqa: E402

import pairscores.dask  # noqa: E402

BOTH = ["mean", "median"]


def local_cluster(**options):
    return distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0", **options
    )


@pytest.fixture(scope="module")
def client():
    with local_cluster() as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def pairs():
    """Pairs in no order, with sources of many lengths (some longer than a partition), keys of several kinds,
    missing keys and missing values."""
    rng = np.random.default_rng(7)
    ids = np.concatenate([rng.integers(0, 400, 6000), np.full(1500, 77), np.full(900, 5)])
    rng.shuffle(ids)
    wide = ids * 10_000_000_019 - 2**45
    names = np.array([f"gene-{i:03d}" for i in range(400)], dtype=object)
    value = rng.normal(size=ids.size)
    value[rng.random(ids.size) < 0.02] = np.nan
    label = pd.Series(names[ids], dtype="str")
    label[rng.random(ids.size) < 0.01] = None
    return pd.DataFrame(
        {
            "source": ids,
            "wide": wide,
            "label": label,
            "category": pd.Categorical(names[ids], categories=names[::-1]),
            "day": pd.Timestamp("2026-01-01") + pd.to_timedelta(ids, unit="D"),
            "value": value,
            "weight": rng.integers(-50, 50, ids.size).astype(np.int32),
        }
    )


def single_machine(frame, source="source", value="value", score="mean", **options):
    return pairscores.score_frame(frame, source, value, score, **options)


def computed(result, **options):
    return result.compute(**options).reset_index(drop=True)


def task_names(result):
    return {str(key[0] if isinstance(key, tuple) else key) for key in result.__dask_graph__()}


# First, before the cluster exists: a graph built while a distributed client is active runs on its workers.
def test_local_threaded_scheduler_and_errors(pairs):
    frame = dd.from_pandas(pairs, npartitions=3, sort=False)
    result = pairscores.dask.score_frame(frame, "source", "value", "median", threads=1)
    pd.testing.assert_frame_equal(computed(result, scheduler="threads"), single_machine(pairs, score="median"))
    with pytest.raises(ValueError, match="no column or index 'node'"):
        pairscores.dask.score_frame(frame, source="node")
    with pytest.raises(ValueError, match="score must be 'mean', 'median', 'count'"):
        pairscores.dask.score_frame(frame, score="sum")
    with pytest.raises(TypeError, match="Dask DataFrame"):
        pairscores.dask.score_frame(pairs)
    with pytest.raises(ValueError, match="'source' cannot be both the source and a value"):
        pairscores.dask.score_frame(frame, value=["value", "source"])
    with pytest.raises(ValueError, match="'weight_mean' would take the name of the source"):
        pairscores.dask.score_frame(frame.rename(columns={"source": "weight_mean"}), "weight_mean", "weight", BOTH)
    # The row is the frame's, not one of the piece of a range that the scoring sees.
    row = int(np.argmax(pairs["value"].isna()))
    with pytest.raises(ValueError, match=f"column 'value' has a missing value at row {row}$"):
        pairscores.dask.score_frame(frame, missing="raise").compute(scheduler="threads")


@pytest.mark.parametrize("key", ["source", "wide", "label", "category", "day"])
def test_unsorted_partitions_cutting_through_sources(client, pairs, key):
    frame = dd.from_pandas(pairs, npartitions=7, sort=False)
    columns, scores = ["value", "weight"], ["mean", "median"]
    result = pairscores.dask.score_frame(frame, key, columns, scores)
    assert not any("shuffle" in name for name in task_names(result))
    pd.testing.assert_frame_equal(computed(result), single_machine(frame.compute(), key, columns, scores))


@pytest.mark.parametrize("key", ["source", "label", "day"])
@pytest.mark.parametrize("score", ["mean", "median"])
def test_a_source_column_sorted_across_partitions_is_scored_where_it_lies(client, pairs, key, score):
    ordered = pairs.sort_values(key, kind="stable").reset_index(drop=True)
    # Partitions 2 and 3 hold nothing but source 77's pairs, which straddle four partitions.
    frame = dd.from_pandas(ordered, npartitions=9, sort=False)
    result = pairscores.dask.score_frame(frame, key, ["value", "weight"], score)
    expected = single_machine(frame.compute(), key, ["value", "weight"], score)
    pd.testing.assert_frame_equal(computed(result), expected)


@pytest.mark.parametrize(
    ("keys", "order"), [(["label", "source"], "random"), (["day", "category"], "sorted"), (["wide", "day"], "sorted")]
)
def test_several_key_columns_split_or_sorted_by_the_first(client, pairs, keys, order):
    ordered = pairs.sort_values(keys[0], kind="stable").reset_index(drop=True) if order == "sorted" else pairs
    frame = dd.from_pandas(ordered, npartitions=7, sort=False)
    result = pairscores.dask.score_frame(frame, keys, ["value", "weight"], ["mean", "median"])
    expected = single_machine(frame.compute(), keys, ["value", "weight"], ["mean", "median"])
    pd.testing.assert_frame_equal(computed(result), expected)
    assert list(expected.columns[:2]) == keys


@pytest.mark.parametrize("score", ["mean", "median"])
def test_known_divisions_on_the_source_need_no_shuffle(client, pairs, score):
    frame = dd.from_pandas(pairs[["source", "value"]].sort_values("source", kind="stable").set_index("source"), 5)
    assert frame.known_divisions
    result = pairscores.dask.score_frame(frame, score=score)
    assert result.divisions == frame.divisions
    assert not any("shuffle" in name or "split_by_range" in name for name in task_names(result))
    expected = single_machine(frame.compute().reset_index(), score=score)
    pd.testing.assert_frame_equal(computed(result), expected)


@pytest.mark.parametrize("score", ["mean", "median"])
def test_divisions_from_file_statistics_that_share_a_boundary_source(client, tmp_path, score):
    """Files written with the source as index, one source's rows running across two files: the divisions read
    from the statistics repeat that source as a boundary, and its rows are scored together."""
    frame = pd.DataFrame(
        {"value": np.arange(12.0) - 4}, index=pd.Index([0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3, 4], name="source")
    )
    for name, rows in {"a": slice(0, 3), "b": slice(3, 8), "c": slice(8, 10), "d": slice(10, 12)}.items():
        frame.iloc[rows].to_parquet(tmp_path / f"{name}.parquet")
    read = dd.read_parquet(tmp_path, calculate_divisions=True)
    assert read.known_divisions
    result = computed(pairscores.dask.score_frame(read, score=score))
    pd.testing.assert_frame_equal(result, single_machine(frame.reset_index(), score=score))


def test_categoricals_whose_categories_differ_between_files(client, tmp_path):
    files = [
        pd.DataFrame({"source": pd.Categorical(["a", "b", "a"], categories=["a", "b"]), "value": [1.0, 20.0, 3.0]}),
        pd.DataFrame({"source": pd.Categorical(["b", "a", "c"], categories=["c", "b", "a"]), "value": [2.0, 25, 4]}),
    ]
    for index, part in enumerate(files):
        part.to_parquet(tmp_path / f"{index}.parquet")
    read = dd.read_parquet(tmp_path)
    assert not read["source"].cat.known
    result = computed(pairscores.dask.score_frame(read, score=["mean", "median"]))
    assert result["source"].tolist() == ["a", "b", "c"]
    whole = pd.concat(files, ignore_index=True).astype({"source": "str"})
    expected = single_machine(whole, score=["mean", "median"])
    np.testing.assert_array_equal(result[["value_mean", "value_median"]], expected[["value_mean", "value_median"]])


@pytest.mark.parametrize(
    "widths",
    [("int64", "int32"), ("int32", "int64"), ("int16", "uint32", "int64")],
    ids=["int64 first", "int32 first, int64 past it (sorted across files)", "three widths"],
)
def test_files_whose_sources_differ_in_width_give_the_scores_of_the_computed_frame(client, tmp_path, widths):
    """The frame's dtype is the first file's; a wider file's sources lie past what it holds."""
    rng = np.random.default_rng(3)
    for index, width in enumerate(widths):
        sources = rng.integers(0, 1000, 4000) + (2**31 + 5 if width == "int64" and index else 0)
        part = pd.DataFrame({"source": sources.astype(width), "value": rng.normal(size=sources.size)})
        part.to_parquet(tmp_path / f"{index}.parquet")
    read = dd.read_parquet(tmp_path)
    expected = single_machine(read.compute(), score=BOTH)
    pd.testing.assert_frame_equal(computed(pairscores.dask.score_frame(read, score=BOTH)), expected)


def test_the_split_keeps_each_range_in_partition_order(pairs):
    """Each range gathers its pieces in partition order and each piece keeps its rows' order, so a source's
    values are scored in the frame's order."""
    part = pairs[["source", "value", "weight"]]
    bounds = np.array([5, 77, 300])
    pieces = pairscores.dask.split_by_range(part, "source", "numbers", bounds, 2)
    assert [len(piece) for piece in pieces] == [
        int(np.sum(np.searchsorted(bounds, part["source"], side="right") == index)) for index in range(4)
    ]
    for piece in pieces:
        expected = part[part["source"].isin(piece["source"].unique())]
        np.testing.assert_array_equal(piece.to_numpy(), expected.to_numpy())


def many_pairs_partition(number):
    rng = np.random.default_rng(number)
    size = 250_000
    return pd.DataFrame({"source": rng.integers(0, 2**40, size) // 2**20, "value": rng.normal(size=size)})


def many_pairs():
    """Three million pairs in twelve partitions, made on the workers rather than sent in the graph."""
    return dd.from_map(many_pairs_partition, range(12))


def tasks_processed_twice(dask_scheduler):
    """Keys the scheduler sent to a worker more than once: the tasks of a lost worker, run again elsewhere."""
    sent = {}
    for key, _start, finish, *_ in dask_scheduler.transition_log:
        if finish == "processing":
            sent[str(key)] = sent.get(str(key), 0) + 1
    return [key for key, times in sent.items() if times > 1]


def test_a_worker_killed_in_the_middle_leaves_the_result_the_same():
    frame = many_pairs()
    expected = single_machine(frame.compute(scheduler="threads"), score=["mean", "median"])
    with local_cluster() as cluster, distributed.Client(cluster) as client:
        future = client.compute(pairscores.dask.score_frame(frame, score=["mean", "median"], threads=1))
        pids = client.run(os.getpid)
        deadline = time.monotonic() + 120
        busy = []
        while not busy and time.monotonic() < deadline:
            busy = [address for address, keys in client.processing().items() if keys]
            time.sleep(0.005)
        assert busy, "no worker ever had a task in flight"
        os.kill(pids[busy[0]], signal.SIGKILL)  # a worker with a task in flight
        result = future.result(timeout=300)
        recomputed = client.run_on_scheduler(tasks_processed_twice)
    assert recomputed, "no task was run again after the kill"
    pd.testing.assert_frame_equal(result.reset_index(drop=True), expected)


def test_workers_that_spill_to_disk_keep_the_bits():
    frame = many_pairs()
    expected = single_machine(frame.compute(scheduler="threads"), score=["mean", "median"])
    # Managed memory above 10% of the limit goes to disk: far below each worker's share of the pieces.
    limits = {"distributed.worker.memory.target": 0.05, "distributed.worker.memory.spill": 0.1}
    with dask.config.set(limits), local_cluster(memory_limit="1GiB") as cluster, distributed.Client(cluster) as client:
        frame = client.persist(frame)
        result = computed(pairscores.dask.score_frame(frame, score=["mean", "median"], threads=1))
        spilled = client.run(lambda dask_worker: dask_worker.data.spilled_total.disk)
    assert sum(spilled.values()) > 0
    pd.testing.assert_frame_equal(result, expected)


def test_parquet_statistics_show_a_sorted_source_column_without_a_read(client, pairs, tmp_path):
    ordered = pairs[["source", "value", "weight"]].sort_values("source", kind="stable").reset_index(drop=True)
    dd.from_pandas(ordered, npartitions=6, sort=False).to_parquet(tmp_path / "sorted", write_index=False)
    dd.from_pandas(pairs[["source", "value"]], npartitions=6, sort=False).to_parquet(tmp_path / "unsorted")
    frame = dd.read_parquet(tmp_path / "sorted")
    summaries = pairscores.dask.parquet_summaries(frame, "source")
    parts = [part for _, part in ordered.groupby(np.arange(len(ordered)) * 6 // len(ordered))]
    assert [(s.low, s.high) for s in summaries] == [(p.source.min(), p.source.max()) for p in parts]
    assert pairscores.dask.sorted_across(summaries)
    assert not pairscores.dask.sorted_across(
        pairscores.dask.parquet_summaries(dd.read_parquet(tmp_path / "unsorted"), "source")
    )
    assert pairscores.dask.parquet_summaries(client.persist(frame), "source") is None
    result = pairscores.dask.score_frame(frame, value=["value", "weight"], score=["mean", "median"])
    pd.testing.assert_frame_equal(
        computed(result), single_machine(ordered, "source", ["value", "weight"], ["mean", "median"])
    )


class ComputeCounter(dask.callbacks.Callback):
    """Counts the computes that start on the local schedulers while it is active."""

    def __init__(self):
        super().__init__()
        self.started = 0

    def _start(self, dsk):
        self.started += 1


@pytest.mark.parametrize("score", [["mean", "count"], ["mean", "median"]])
@pytest.mark.parametrize("layout", ["unsorted", "sorted", "divisions", "unknown categories", "parquet"])
def test_the_graph_is_built_without_computing_anything(pairs, tmp_path, layout, score):
    """Bounds, samples and categories are tasks of the graph: building it starts no compute, and computing it
    gives the single-machine scores."""
    key = "category" if layout == "unknown categories" else "source"
    columns = pairs[["source", "category", "value"]]
    if layout in ("sorted", "divisions", "parquet"):
        columns = columns.sort_values("source", kind="stable").reset_index(drop=True)
    frame = dd.from_pandas(columns, npartitions=5, sort=False)
    if layout == "divisions":
        frame = dd.from_pandas(columns.set_index("source"), npartitions=5)
    elif layout == "unknown categories":
        frame = frame.map_partitions(lambda part: part.assign(category=part.category.cat.remove_unused_categories()))
        frame = frame.assign(category=frame.category.cat.as_unknown())
    elif layout == "parquet":
        frame.to_parquet(tmp_path, write_index=False)
        frame = dd.read_parquet(tmp_path)
    with ComputeCounter() as counter:
        result = pairscores.dask.score_frame(frame, key, score=score, missing="raise" if layout == "sorted" else "skip")
        assert counter.started == 0
    if layout == "sorted":
        with pytest.raises(ValueError, match="column 'value' has a missing value"):
            result.compute(scheduler="threads")
        return
    whole = frame.compute(scheduler="threads")
    got = computed(result, scheduler="threads")
    if layout == "unknown categories":  # recoded to the sorted union of the partitions' categories
        whole, got = whole.astype({key: "str"}), got.astype({key: "str"})
    expected = single_machine(whole.reset_index() if layout == "divisions" else whole, key, score=score)
    pd.testing.assert_frame_equal(got, expected)


@pytest.mark.parametrize("partitions", [1, 3, 8])
@pytest.mark.parametrize(
    "keys", ["source", "label", "category", "day", ["label", "source"], ["wide", "day"]], ids=lambda keys: str(keys)
)
def test_means_and_counts_by_tree_reduction_give_the_bits_of_the_computed_frame(pairs, keys, partitions):
    """Partial states of every partition merged in a tree, whatever the rows' order: every permutation tried
    gives the bits of the single-machine scores, with no split, sample or gathering of rows."""
    scores = ["mean", "count"]
    rng = np.random.default_rng(partitions)
    for permutation in [np.arange(len(pairs)), *(rng.permutation(len(pairs)) for _ in range(2))]:
        frame = dd.from_pandas(pairs.iloc[permutation], npartitions=partitions, sort=False)
        result = pairscores.dask.score_frame(frame, keys, ["value", "weight"], scores, threads=2)
        names = task_names(result)
        assert any(name.startswith("partition_states") for name in names)
        assert not any(step in name for name in names for step in ("split", "summarize", "gathered"))
        expected = single_machine(frame.compute(scheduler="threads"), keys, ["value", "weight"], scores)
        pd.testing.assert_frame_equal(computed(result, scheduler="threads"), expected)


def test_every_order_of_a_source_near_a_rounding_midpoint_gives_one_mean():
    """A source whose double sums round differently in different orders: 1 + 2^-24 + 2^-24 ... spread over
    partitions in every order, with the exact mean from fractions."""
    from fractions import Fraction

    source_values = np.array([1.0, 2**-24, 2**-24, 2**-24, 3 * 2**-25], np.float32)
    exact = sum(Fraction(float(v)) for v in source_values) / len(source_values)
    expected = np.float32(float(exact))  # a double holds this quotient's 53 bits, and rounds once to float32
    seen = set()
    for order in itertools.permutations(range(len(source_values))):
        part = pd.DataFrame({"source": [3] * len(order), "value": source_values[list(order)]})
        frame = dd.from_pandas(part, npartitions=3, sort=False)
        seen.add(computed(pairscores.dask.score_frame(frame), scheduler="sync")["value"].to_numpy().tobytes())
    assert seen == {np.array([expected]).tobytes()}


@pytest.mark.parametrize(
    "part",
    [
        pd.DataFrame({"source": pd.Series([], dtype=np.int64), "value": pd.Series([], dtype=np.float64)}),
        pd.DataFrame({"source": [1, 1, 2], "value": [np.nan, np.nan, np.nan]}),
        pd.DataFrame({"source": [1, 2, 2], "value": [np.inf, np.nan, 1.0]}),
        pd.DataFrame({"source": [None, 2.0, 2.0], "value": [1.0, 2.0, 3e38]}),
        pd.DataFrame({"source": [5, 5], "value": pd.array([np.nan, 1.0], dtype="float64[pyarrow]")}),
    ],
    ids=["empty", "all missing", "infinity and NaN", "a missing source", "an Arrow NaN that counts"],
)
def test_partial_states_of_edge_partitions_merge_to_the_single_machine_scores(part):
    scores = ["mean", "count"]
    states = [pairscores.dask.partition_states(half, ["source"], ["value"], 1) for half in (part, part.iloc[::-1])]
    merged = pairscores.dask.merged_states(states, ["source"], 1)
    expected = single_machine(pd.concat([part, part.iloc[::-1]], ignore_index=True), score=scores)
    finished = pairscores.dask.finished_means(merged, ["value"], scores_of(scores))
    pd.testing.assert_frame_equal(finished, expected)


def test_a_frame_sorted_across_partitions_stays_where_it_lies(pairs):
    """The plan of a sorted frame starts a range at each partition's smallest source: a partition that shares no
    source with the one before it is its range's piece, uncopied; one that does gives up those rows."""
    ordered = pairs[["source", "value"]].sort_values("source", kind="stable").reset_index(drop=True)
    parts = [ordered.iloc[at : at + 1000] for at in range(0, len(ordered), 1000)]
    summaries = [pairscores.dask.summarize(part, "source", "numbers", index) for index, part in enumerate(parts)]
    plan = pairscores.dask.split_bounds(summaries, np.dtype(np.int64))
    for index, part in enumerate(parts):
        pieces = pairscores.dask.split_by_plan(part, "source", "numbers", plan, index, len(parts), 1)
        assert len(pieces) == len(parts)
        shares = index > 0 and parts[index - 1]["source"].iloc[-1] == part["source"].iloc[0]
        held = [piece for piece in pieces if len(piece)]
        if not shares and part["source"].iloc[-1] != (
            parts[index + 1]["source"].iloc[0] if index + 1 < len(parts) else None
        ):
            assert len(held) == 1
            assert held[0] is part
        assert sum(len(piece) for piece in pieces) == len(part)
