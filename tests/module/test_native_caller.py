import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import scores

EXAMPLE = Path(__file__).parents[2] / "examples" / "native_caller.cpp"


def native_build_command(output):
    """The compile and link line the README gives native callers."""
    include = Path(sysconfig.get_path("data")) / "include" / "pairscores"
    module = Path(scores.__file__)
    embed = subprocess.run(
        [
            sys.executable + "-config" if Path(sys.executable + "-config").exists() else "python3-config",
            "--ldflags",
            "--embed",
        ],
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    ).stdout.split()
    return [
        "g++",
        "-std=c++17",
        str(EXAMPLE),
        f"-I{include}",
        str(module),
        f"-Wl,-rpath,{module.parent}",
        *embed,
        "-o",
        str(output),
    ]


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
def test_native_caller_example_builds_against_installed_headers_and_runs(tmp_path):
    program = tmp_path / "native_caller"
    subprocess.run(native_build_command(program), check=True, capture_output=True, text=True, timeout=300)
    output = subprocess.run([program], check=True, capture_output=True, text=True, timeout=60).stdout
    assert output.splitlines() == [
        "source 0: median 3",
        "source 1: median 4",
        "source 2: median 0.5",
        "ranks: 2 0 1 1 2 0",
    ]
