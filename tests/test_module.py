import shutil
import subprocess

import pytest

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
