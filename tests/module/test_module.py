import shutil
import subprocess

import numpy as np
import pytest
from conftest import VIEWS, read_in_place_views

import scores

NATIVE_LIBRARY = {
    "PyInit_scores",
    "mean(float*, int*, int, int, bool)",
    "quantile(float*, int*, int, int, float, bool)",
    "_mean(float*, int*, int*, int, int, float*, bool)",
    "_quantile(float*, int*, int*, int, int, float*, float, bool)",
    "__mean(float*, int, int, int, float*, bool)",
    "__quantile(float*, int, int, int, float*, float, bool)",
    "unary_index(int, int, int)",
    "paired_index(int, int)",
    "unary_vector(int, int)",
    "range(int*, int)",
    "inverse(int*, float*, int*, int)",
    "_rank_data(float*, float*, int, int, int, int*, int)",
    "rank_data(float*, float*, int, int, int*, int, int)",
    "swap(int*, int*, int)",
    "swap(float*, int*, int)",
    "reorder(int*, int*, int, float*)",
}


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_shared_object_exports_exactly_the_entry_point_and_the_native_library():
    listing = subprocess.run(
        ["nm", "-D", "-C", "--defined-only", scores.__file__], capture_output=True, text=True, check=True, timeout=60
    ).stdout
    exported = {line.split(" ", 2)[2] for line in listing.splitlines() if line.split(" ")[1] in "TWVBDu"}
    assert exported == NATIVE_LIBRARY


def test_module_has_only_the_scoring_functions():
    public = {name for name in dir(scores) if not name.startswith("__")}
    assert public == {"_score_indexed", "_score_exhaustive"}


@pytest.mark.parametrize("view", VIEWS)
@pytest.mark.parametrize("score", ["mean", "median"])
def test_both_functions_read_any_view_of_their_dtype(rng, tmp_path, view, score):
    indexes = np.sort(rng.integers(0, 400, 5000)).astype(np.int32)
    data = rng.normal(size=indexes.size).astype(np.float32)
    condensed = data[: 90 * 89 // 2].copy()
    expected = scores._score_indexed(data, indexes, score, 2)
    result = scores._score_indexed(
        read_in_place_views(data, tmp_path)[view], read_in_place_views(indexes, tmp_path)[view], score, 2
    )
    for part, expected_part in zip(result, expected, strict=True):
        np.testing.assert_array_equal(part, expected_part)
    np.testing.assert_array_equal(
        scores._score_exhaustive(read_in_place_views(condensed, tmp_path)[view], 90, score, 2),
        scores._score_exhaustive(condensed, 90, score, 2),
    )
