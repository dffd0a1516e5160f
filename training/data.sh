#!/usr/bin/env bash
# Makes the training data both models learn from, into /work/cache (resumable: run it
# again after an interruption; finished steps are skipped):
#   the six 3D-model sprites, the pupils of the smiling photos, the main composite set
#   (20,000) and the small dev set (600).
#   training/data.sh [JOBS]      JOBS worker processes for the composites [cores - 1]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
py=/usr/bin/python3
cores=$(nproc 2>/dev/null || echo 2)
jobs=${1:-$(( cores > 1 ? cores - 1 : 1 ))}

if [ ! -f /work/cache/frames3d/DONE ]; then
  "$py" training/render3d/render.py --out /work/cache/frames3d
fi
if [ ! -f /work/cache/gen/smiling_pupils.json ]; then
  "$py" training/gen/smile_pupils.py
fi
"$py" training/gen/make_set.py --out /work/cache/composites/main --count 20000 --seed 1 --jobs "$jobs"
"$py" training/gen/make_set.py --out /work/cache/composites/dev --count 600 --seed 2 --jobs "$jobs"
# sets made before the visibility of each pupil was taken from the tint at the pupil
for s in main dev; do
  d=/work/cache/composites/$s
  if [ ! -f "$d/RELABELLED" ] && ! head -1 "$d/manifest.jsonl" | grep -q '"pupil_transmission"'; then
    "$py" training/gen/relabel.py --set "$d" --jobs "$jobs"
  fi
done
