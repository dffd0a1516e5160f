#!/usr/bin/env bash
# Sets up the machine, builds into build/ and measures the bundled sample photo with the
# command-line measurer, writing the annotated picture to samples/sample_annotated.jpg.
# The sample's true values (samples/sample.json) are printed beneath for comparison.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
jobs=$(nproc 2>/dev/null || echo 2)
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs" --target kivooptisal optisal-measure
# The tool's lines and the true values; the README shows the same (scripts/sample_output.py
# checks it and writes it there).
exec /usr/bin/python3 scripts/sample_output.py --tool build/tools/measure/optisal-measure --print
