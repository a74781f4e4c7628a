"""Checks an installed wheel from a fresh virtual environment: its contents, then a smoke test of the module.

Usage: python check_wheel.py WHEEL  (run with the environment's interpreter, outside the source tree)
"""

import re
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import numpy as np

import scores

EXPECTED_FILES = [
    r"scores\.cpython-311-[\w-]+\.so",
    r"scores\.pyi",
    r"scores-stubs/__init__\.pyi",
    r"pairscores/(__init__|__main__|_arguments|_arrays|_arrow|_cli|_columns|_engine|_files|_folders|_formats|_frames|_keys|_numbered|_ranges|_readers|_sink|_sparse|_spill|_statistics|_streams|dask)\.py",
    r"pairscores/py\.typed",
    r"pairscores/_native\.pyi",
    r"pairscores/_native\.cpython-311-[\w-]+\.so",
    r"pairscores-[\d.]+\.dist-info/licenses/LICENSE",
    r"pairscores-[\d.]+\.data/data/include/pairscores/scores/scores\.h",
    r"pairscores-[\d.]+\.data/data/include/pairscores/utils/utils\.h",
    r"pairscores-[\d.]+\.dist-info/(METADATA|WHEEL|RECORD|entry_points\.txt)",
]


def check_contents(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    unexpected = [name for name in names if not any(re.fullmatch(pattern, name) for pattern in EXPECTED_FILES)]
    missing = [pattern for pattern in EXPECTED_FILES if not any(re.fullmatch(pattern, name) for name in names)]
    assert not unexpected, f"files that do not belong in the wheel: {unexpected}"
    assert not missing, f"files missing from the wheel: {missing}"


def check_module_binary():
    module = Path(scores.__file__)
    assert module.is_relative_to(sysconfig.get_path("platlib")), module
    sections = subprocess.run(["readelf", "-S", "-W", str(module)], capture_output=True, text=True, check=True).stdout
    assert ".debug_" not in sections, "the module carries debug information"
    symbols = subprocess.run(["nm", "-D", "-C", str(module)], capture_output=True, text=True, check=True).stdout
    assert "testing::" not in symbols, "the module carries test code"


def check_worked_examples():
    data = np.array([1, -2, 4, 0, 2, 7], np.float32)
    sources, mean = scores._score_indexed(data, np.array([3, 3, 5, 5, 5, 9], np.int32), "mean", 2)
    assert sources.tolist() == [3, 5, 9]
    assert mean.tolist() == [1.5, 2.0, 7.0]
    condensed = np.array([1, -2, 4], np.float32)  # pairs {0,1}, {0,2}, {1,2}
    assert scores._score_exhaustive(condensed, 3, "mean", 2).tolist() == [1.5, 2.5, 3.0]
    assert scores._score_exhaustive(condensed, 3, "median", 2).tolist() == [1.0, 4.0, 4.0]


def check_face():
    import pairscores

    sources, median = pairscores.score_indexed([1, -2, 4, 0, 2, 7], [3, 3, 5, 5, 5, 9], "median")
    assert sources.tolist() == [3, 5, 9]
    assert median.tolist() == [1.0, 2.0, 7.0]
    assert pairscores.score_exhaustive([1, -2, 4]).tolist() == [1.5, 2.5, 3.0]


def check_command_line():
    script = Path(sys.executable).parent / "pairscores"
    done = subprocess.run([str(script), "score", "--help"], capture_output=True, text=True, check=True)
    assert "examples:" in done.stdout, done.stdout


if __name__ == "__main__":
    check_contents(sys.argv[1])
    check_module_binary()
    check_worked_examples()
    check_face()
    check_command_line()
    print(f"wheel {Path(sys.argv[1]).name}: contents, binary and worked examples as expected")
