#!/usr/bin/env bash
# Runs the Python tests of the training pipeline (training/optisal_train) and of the
# benchmark's Python helpers (bench/tests) in one pytest session (needs
# scripts/setup.sh --training; run with its .venv-training python). Extra arguments go to pytest (-k NAME, -x, ...).
# Tests that need the face data skip when DATA (optisal_train/paths.py) is missing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
export PYTHONPATH="$repo/training${PYTHONPATH:+:$PYTHONPATH}"
exec "$repo/.venv-training/bin/python" -m pytest -q -p no:cacheprovider training/optisal_train bench/tests "$@"
