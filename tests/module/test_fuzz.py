"""A seeded fuzz of the module's Python boundary, in a child process so that a crash fails this test with the
input that caused it."""

import os
import subprocess
import sys
from pathlib import Path

BOUNDARY = Path(__file__).with_name("fuzz") / "boundary.py"


def test_every_call_raises_an_allowed_error_or_answers_like_numpy(tmp_path):
    last_input = tmp_path / "last-input"
    run = subprocess.run(
        [sys.executable, "-W", "ignore", str(BOUNDARY), "--examples", "2000", "--seed", "20261216"],
        env=os.environ | {"PAIRSCORES_FUZZ_LAST_INPUT": str(last_input)},
        capture_output=True,
        text=True,
        check=False,
        timeout=900,
    )
    crashed = run.returncode < 0
    assert run.returncode == 0, (
        (f"the child died of signal {-run.returncode} on {last_input.read_text()}\n" if crashed else "")
        + run.stdout[-4000:]
        + run.stderr[-4000:]
    )
