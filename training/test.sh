#!/usr/bin/env bash
# Runs the Python tests of the training pipeline and the benchmark helpers (needs
# scripts/setup.sh --training). Each folder runs in its own pytest session: the detector's
# and the pupil locator's modules share names.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
status=0
for d in training/gen/tests training/render3d/tests training/detector/tests training/pupil/tests training/evaluate/tests bench/tests; do
  echo "== $d"
  /usr/bin/python3 -m pytest -q "$d" || status=1
done
exit "$status"
