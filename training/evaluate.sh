#!/usr/bin/env bash
# Reproduces docs/accuracy.md, its pictures and the README's accuracy summary: builds the command-line
# measurer into build/ and measures the test split of a composite set with both entries.
#   training/evaluate.sh [MANIFEST] [extra evaluate.py options]
# MANIFEST defaults to CACHE/composites/main/manifest.jsonl (made by
# optisal_train.gen.make_set; CACHE: training/optisal_train/paths.py); results go to
# CACHE/eval/<set name>, the tables and pictures into docs/, the short table into README.md.
set -euo pipefail
. "$(dirname "$0")/env.sh"
manifest=${1:-$cache/composites/main/manifest.jsonl}
shift || true
name=$(basename "$(dirname "$manifest")")
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j 3 --target optisal-measure > /dev/null
"$py" -m optisal_train.evaluate.evaluate --manifest "$manifest" --split test \
  --out "$cache/eval/$name" --jobs 3 --docs docs --readme README.md "$@"
