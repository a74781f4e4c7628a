"""pairscores.dask on a local cluster of two worker processes (loopback only), against the single-machine result."""

import numpy as np
import pandas as pd
import pytest

import pairscores

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
import pairscores.dask  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


@pytest.fixture(scope="module")
def pairs():
    """Pairs in no order, with sources of many lengths, some longer than a partition."""
    rng = np.random.default_rng(7)
    sources = np.concatenate([rng.integers(0, 400, 6000), np.full(1500, 77), np.full(900, -5)])
    rng.shuffle(sources)
    return pd.DataFrame({"source": sources, "value": rng.normal(size=sources.size).astype(np.float64)})


def single_machine(frame, score):
    return pairscores.score_frame(frame, score=score)


# First, before the cluster exists: a graph built while a distributed client is active shuffles on its workers.
def test_local_threaded_scheduler_and_errors(pairs):
    frame = dd.from_pandas(pairs, npartitions=3, sort=False)
    result = pairscores.dask.score_frame(frame, "source", "value", "median", threads=1).compute(scheduler="threads")
    pd.testing.assert_frame_equal(result, single_machine(pairs, "median"))
    with pytest.raises(ValueError, match="no column or index 'node'"):
        pairscores.dask.score_frame(frame, source="node")
    with pytest.raises(ValueError, match="'mean' or 'median'"):
        pairscores.dask.score_frame(frame, score="sum")
    with pytest.raises(TypeError, match="Dask DataFrame"):
        pairscores.dask.score_frame(pairs)


@pytest.mark.parametrize("score", ["mean", "median"])
def test_unsorted_partitions_cutting_through_sources(client, pairs, score):
    frame = dd.from_pandas(pairs, npartitions=7, sort=False)
    result = pairscores.dask.score_frame(frame, score=score)
    assert result.npartitions == 1
    pd.testing.assert_frame_equal(result.compute(), single_machine(pairs, score))


@pytest.mark.parametrize("score", ["mean", "median"])
def test_known_divisions_on_the_source_need_no_shuffle(client, pairs, score):
    frame = dd.from_pandas(pairs.sort_values("source", kind="stable").set_index("source"), npartitions=5)
    assert frame.known_divisions
    result = pairscores.dask.score_frame(frame, score=score)
    assert result.npartitions == frame.npartitions
    graph = result.__dask_graph__()
    assert not any("shuffle" in str(key) for key in graph)
    expected = single_machine(frame.compute().reset_index(), score)
    pd.testing.assert_frame_equal(result.compute().reset_index(drop=True), expected)


@pytest.mark.parametrize("score", ["mean", "median"])
def test_a_shuffled_partition_is_scored_in_the_frame_order(pairs, score):
    """Whatever order the shuffle delivers a partition's pieces in, each source's values are taken in place order."""
    placed = pairscores.dask.with_place(pairs, partition_info={"number": 3})
    shuffled = placed.sample(frac=1.0, random_state=1)
    result = pairscores.dask.score_placed_partition(shuffled, "source", ["value"], score=score, threads=1)
    pd.testing.assert_frame_equal(result, single_machine(pairs, score))
