#!/usr/bin/env bash
# Trains eyeball.onnx from nothing in one resumable command: the training data
# (training/data.sh), training, and the export to models/eyeball.onnx with its presence
# calibration and the check of the file against PyTorch through ONNX Runtime.
#   training/pupil/run.sh [STEPS] [THREADS]   steps [10000], torch threads [cores, at most 6]
# Run folder: /work/cache/pupil/run1 (last.pt after every epoch of 300 steps; rerun to resume).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
py=/usr/bin/python3
cores=$(nproc 2>/dev/null || echo 2)
steps=${1:-10000}
threads=${2:-$(( cores < 6 ? cores : 6 ))}

training/data.sh
OMP_WAIT_POLICY=PASSIVE "$py" training/pupil/train.py --out /work/cache/pupil/run1 --steps "$steps" \
  --threads "$threads" --workers 3
"$py" training/pupil/export.py --ckpt /work/cache/pupil/run1/best.pt --out models/eyeball.onnx --threads "$threads"
