#!/usr/bin/env bash
# Writes the checksum list of the shipped models, models/SHA256SUMS, which Optisal_init
# holds frame.onnx and eyeball.onnx against. Run it whenever a model is re-exported.
#   scripts/model-checksums.sh           write models/SHA256SUMS
#   scripts/model-checksums.sh --check   check the models against the list (exit 1 if not)
#   scripts/model-checksums.sh [--check] DIR    the same for the models in DIR
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
check=0
dir=
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    -h|--help) sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "model-checksums.sh: unknown option '$arg'" >&2; exit 2 ;;
    *) dir=$arg ;;
  esac
done
cd "${dir:-$repo/models}"
if [ "$check" -eq 1 ]; then
  exec sha256sum --check --strict SHA256SUMS
fi
sha256sum frame.onnx eyeball.onnx > SHA256SUMS.new
mv SHA256SUMS.new SHA256SUMS
cat SHA256SUMS
