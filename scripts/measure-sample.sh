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
read -r width height < <(/usr/bin/python3 -c 'import json; s=json.load(open("samples/sample.json")); print(s["A_mm"], s["B_mm"])')
status=0
build/tools/measure/optisal-measure samples/sample.jpg --lens-width "$width" --lens-height "$height" \
  --annotate samples/sample_annotated.jpg || status=$?
/usr/bin/python3 - <<'PY'
import json
s = json.load(open("samples/sample.json"))
print("true values (samples/sample.json): PD %.2f, mono PD %.2f | %.2f, fitting height %.2f | %.2f mm"
      % (s["pd"], s["left_mono_pd"], s["right_mono_pd"], s["left_height"], s["right_height"]))
PY
exit "$status"
