#!/usr/bin/env bash
# Trains frame.onnx from nothing in one resumable command: the training data
# (training/data.sh), the letterbox caches, training, export to models/frame.onnx and the
# check of the export against PyTorch and the C++ library.
#   training/detector/run.sh [THREADS]    torch threads [the cores available, at most 8]
# Run folder: /work/cache/det/run1 (last.pt every 250 iterations; rerun to resume).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
py=/usr/bin/python3
cores=$(nproc 2>/dev/null || echo 2)
threads=${1:-$(( cores < 8 ? cores : 8 ))}
c=/work/cache/det

training/data.sh
"$py" training/detector/build_cache.py --manifest /work/cache/composites/main/manifest.jsonl --out "$c/main" --capacity 20000
"$py" training/detector/build_cache.py --manifest /work/cache/composites/dev/manifest.jsonl --out "$c/dev" --capacity 1000
"$py" training/detector/build_cache.py --negatives --out "$c/neg" --capacity 2000
OMP_WAIT_POLICY=PASSIVE "$py" training/detector/train.py --cache "$c/main" --cache "$c/dev" --neg "$c/neg" \
  --out "$c/run1" --threads "$threads" --workers 4 --iters 7000 --full-iters 700
"$py" training/detector/export.py --ckpt "$c/run1/best.pt" --out models/frame.onnx

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$cores" --target optisal-probe >/dev/null
mapfile -t photos < <("$py" -c '
import json
rows = [json.loads(l) for l in open("/work/cache/composites/main/manifest.jsonl")]
print("\n".join(["/work/cache/composites/main/" + r["image"] for r in rows if r["split"] == "val"][:6]))')
"$py" training/detector/check_export.py --ckpt "$c/run1/best.pt" --onnx models/frame.onnx \
  --probe build/tools/optisal-probe "${photos[@]}"
