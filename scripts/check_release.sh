#!/usr/bin/env bash
# Builds the sdist, builds the wheel from that sdist (so the sdist must hold everything the build needs),
# installs the wheel into a fresh virtual environment and checks it there.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
PYTHON=${PYTHON:-python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$PYTHON" scripts/check_imports.py
"$PYTHON" -m build --sdist --outdir "$work/dist" . >"$work/sdist.log" 2>&1 || { cat "$work/sdist.log"; exit 1; }
sdist=$(ls "$work"/dist/pairscores-*.tar.gz)
"$PYTHON" -m pip wheel -q --disable-pip-version-check --no-deps --wheel-dir "$work/dist" "$sdist"
wheel=$(ls "$work"/dist/pairscores-*.whl)
echo "built $(basename "$sdist") and $(basename "$wheel")"

"$PYTHON" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel"
(cd "$work" && "$work/venv/bin/python" "$repo/scripts/check_wheel.py" "$wheel")
