#!/usr/bin/env bash
# Makes the training data both models learn from, into CACHE (training/env.sh;
# resumable: run it again after an interruption, finished steps are skipped):
#   the six 3D-model sprites, the pupils of the smiling photos, the main composite set
#   (20,000) and the small dev set (600).
#   training/data.sh [JOBS]      JOBS worker processes for the composites [cores - 1]
set -euo pipefail
. "$(dirname "$0")/env.sh"
jobs=${1:-$(( cores > 1 ? cores - 1 : 1 ))}

if [ ! -f "$cache/frames3d/DONE" ]; then
  "$py" -m optisal_train.render3d.render --out "$cache/frames3d"
fi
if [ ! -f "$cache/gen/smiling_pupils.json" ]; then
  "$py" -m optisal_train.gen.smile_pupils
fi
"$py" -m optisal_train.gen.make_set --out "$cache/composites/main" --count 20000 --seed 1 --jobs "$jobs"
"$py" -m optisal_train.gen.make_set --out "$cache/composites/dev" --count 600 --seed 2 --jobs "$jobs"
for s in main dev; do
  d=$cache/composites/$s
  # sets made before sunglass tints were seen through twice: their sunglass-tinted
  # composites are made again (and their pupil labels with them)
  if [ ! -f "$d/RETINTED" ] && ! head -1 "$d/manifest.jsonl" | grep -q '"tint_light"'; then
    "$py" -m optisal_train.gen.relabel --set "$d" --retint --jobs "$jobs"
  fi
done
