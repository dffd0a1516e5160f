#!/usr/bin/env bash
# Sets up the machine, builds into build/ and measures the bundled sample photo with the
# command-line measurer, writing the annotated picture to samples/sample_annotated.jpg.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
jobs=$(nproc 2>/dev/null || echo 2)
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs" --target kivooptisal optisal-measure
read -r width height < <(/usr/bin/python3 -c 'import json; s=json.load(open("samples/sample.json")); print(s["A_mm"], s["B_mm"])')
build/tools/measure/optisal-measure samples/sample.jpg --lens-width "$width" --lens-height "$height" \
  --annotate samples/sample_annotated.jpg
