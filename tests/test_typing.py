"""The installed stubs: mypy accepts correct calls, reports wrong ones, and the stubs follow the module."""

import ast
import os
import re
import subprocess
import sys
from collections import defaultdict
from pathlib import Path

import pytest

import scores

TYPING_CASES = Path(__file__).with_name("typing")
CASE_FILES = ["correct_calls.py", "wrong_calls.py", "pairscores_correct_calls.py", "pairscores_wrong_calls.py"]
REVEALED = "pairscores_revealed_types.py"
# The result types a "# R:" comment names, as mypy spells them.
REVEALED_TYPES = {
    "int64": "numpy.ndarray[tuple[Any, ...], numpy.dtype[numpy.signedinteger[numpy._typing._nbit_base._64Bit]]]",
    "float32": "numpy.ndarray[tuple[Any, ...], numpy.dtype[numpy.floating[numpy._typing._nbit_base._32Bit]]]",
    "dict": "dict[str, numpy.ndarray[tuple[Any, ...], numpy.dtype[Any]]]",
}
STUBS = Path(scores.__file__).with_name("scores.pyi")
# How pybind11 spells each stub alias in the signature it records.
RECORDED_TYPES = {
    "_Float32Input": "numpy.ndarray[numpy.float32]",
    "_Int32Input": "numpy.ndarray[numpy.int32]",
    "_Float32Array": "numpy.ndarray[numpy.float32]",
    "_Score": "str",
    "_Count": "int",
}


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    """mypy --strict over every case file."""
    cache = tmp_path_factory.mktemp("mypy")
    return subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--no-incremental",
            "--cache-dir",
            str(cache),
            *CASE_FILES,
            REVEALED,
        ],
        cwd=TYPING_CASES,
        capture_output=True,
        text=True,
        check=False,
        timeout=600,
    )


@pytest.fixture(scope="module")
def mypy_errors(mypy_run):
    """Error codes mypy reports, by file name and line."""
    errors = defaultdict(set)
    for file_name, line, code in re.findall(r"^(\w+\.py):(\d+): error: .*\[([\w-]+)\]$", mypy_run.stdout, re.M):
        errors[file_name, int(line)].add(code)
    assert errors or mypy_run.returncode == 0, mypy_run.stdout + mypy_run.stderr
    return errors


@pytest.mark.parametrize("file_name", ["correct_calls.py", "pairscores_correct_calls.py", REVEALED])
def test_correct_calls_type_check(mypy_errors, file_name):
    assert {key: codes for key, codes in mypy_errors.items() if key[0] == file_name} == {}


@pytest.mark.parametrize("file_name", ["wrong_calls.py", "pairscores_wrong_calls.py"])
def test_wrong_calls_report_the_expected_errors(mypy_errors, file_name):
    expected = {}
    for line_number, line in enumerate((TYPING_CASES / file_name).read_text().splitlines(), start=1):
        if "# E:" in line:
            expected[file_name, line_number] = set(line.split("# E:")[1].split())
    assert len(expected) >= 8
    assert {key: codes for key, codes in mypy_errors.items() if key[0] == file_name} == expected


def test_result_types_follow_the_score(mypy_run):
    """A count is int64, every other score float32, and a list of scores a dict of arrays."""
    revealed = dict(re.findall(rf"^{REVEALED}:(\d+): note: Revealed type is \"(.*)\"$", mypy_run.stdout, re.M))
    expected = {}
    for line_number, line in enumerate((TYPING_CASES / REVEALED).read_text().splitlines(), start=1):
        if "# R:" in line:
            expected[str(line_number)] = REVEALED_TYPES[line.split("# R:")[1].strip()]
    assert len(expected) >= 8
    assert revealed == expected


def recorded_signature(function):
    """Parameter types and result type from the first line of a pybind11 docstring."""
    match = re.fullmatch(rf"{function.__name__}\((.*)\) -> (.*)", function.__doc__.splitlines()[0])
    parameters = [parameter.split(": ", 1)[1] for parameter in match[1].split(", arg")]
    return parameters, match[2]


def stub_signature(definition):
    def recorded(annotation):
        return re.sub(r"_\w+", lambda alias: RECORDED_TYPES[alias[0]], ast.unparse(annotation))

    arguments = definition.args
    assert not arguments.args, "parameters are positional-only"
    assert arguments.kwonlyargs == []
    assert arguments.vararg is None
    assert arguments.kwarg is None
    return [recorded(argument.annotation) for argument in arguments.posonlyargs], recorded(definition.returns)


def test_stubs_follow_the_module():
    definitions = {node.name: node for node in ast.parse(STUBS.read_text()).body if isinstance(node, ast.FunctionDef)}
    assert set(definitions) == {name for name in vars(scores) if not name.startswith("__")}
    for name, definition in definitions.items():
        assert stub_signature(definition) == recorded_signature(getattr(scores, name)), name


def test_stub_package_holds_the_same_stubs():
    assert (STUBS.parent / "scores-stubs" / "__init__.pyi").read_text() == STUBS.read_text()


def test_the_package_type_checks_strictly_against_its_native_stub():
    """mypy --strict over the package's source, with the project's settings: its calls into the native entry are
    checked against _native.pyi, whose names are those the native entry defines."""
    import pairscores._native

    root = Path(__file__).resolve().parent.parent
    stub = (root / "python" / "pairscores" / "_native.pyi").read_text()
    declared = set(re.findall(r"^(?:def|class) (\w+)\b", stub, re.M))
    assert declared == {name for name in dir(pairscores._native) if not name.startswith("_")}
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull],
        cwd=root,
        capture_output=True,
        text=True,
        check=False,
        timeout=600,
    )
    assert run.returncode == 0, run.stdout + run.stderr
