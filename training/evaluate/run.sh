#!/usr/bin/env bash
# Reproduces the accuracy table and pictures of the README: builds the command-line
# measurer into build/ and measures the test split of a composite set with both entries.
#   training/evaluate/run.sh [MANIFEST] [extra evaluate.py options]
# MANIFEST defaults to /work/cache/composites/main/manifest.jsonl (made by
# training/gen/make_set.py); results go to /work/cache/eval/<set name>, the tables and
# pictures for the README into docs/.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
manifest=${1:-/work/cache/composites/main/manifest.jsonl}
shift || true
name=$(basename "$(dirname "$manifest")")
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j 3 --target optisal-measure > /dev/null
/usr/bin/python3 training/evaluate/evaluate.py --manifest "$manifest" --split test \
  --out "/work/cache/eval/$name" --jobs 3 --docs docs --readme README.md "$@"
