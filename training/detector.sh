#!/usr/bin/env bash
# Trains frame.onnx from nothing in one resumable command: the training data
# (training/data.sh), the letterbox caches, the training stages and the edge refiner, the export to
# models/frame.onnx and the check of the export against PyTorch and the C++ library.
#   training/detector.sh [THREADS]    torch threads [the cores available, at most 8]
# Everything it makes goes under CACHE/det (CACHE: training/optisal_train/paths.py).
# Stage 1 (CACHE/det/run1): from scratch, 7,000 iterations on 320 x 320 crops and
# 700 on the whole 640 input. Stage 2 (CACHE/det/stage2): from stage 1's best
# weights on a fresh schedule with mosaics, turned heads and smaller faces, 10,000 + 1,200.
# Stage 4 (CACHE/det/stage4): from stage 2's best, 4,000 + 800, with a heavier
# classifier weight far from the lenses, twice the glasses-free faces and a validation
# score that counts boxes on no lens. (Stage 3 and the other trials: docs/experiments.md.)
# Stage 11 (CACHE/det/stage11): from stage 4's best, 2,500, with photo-like samples
# (clutter, side light, small JPEG photos), turned and tilted heads, fingers over a lens and
# photos stretched along one axis, and a heavier weight still far from the lenses.
# Edge refiner (CACHE/det/refine11): a second small network, trained on stage 11's
# boxes with stage 11 frozen, 4,000 iterations with photo-like, turned and stretched
# samples, that moves each edge of the strongest boxes by what it reads in the image
# around that edge.
# All keep last.pt every 250 iterations: rerun to resume.
# Three exports are compared on 800 validation composites through the library: plain,
# with the 3x3 box fusion, and fused with the refiner, each with the confidence floor; the
# best becomes models/frame.onnx. The refiner's features are computed only around the
# rows the library can keep (--crop), and the softmax over each edge's distance bins is
# normalised after its sums (--late-norm): the same boxes, faster. The refined export keeps
# a box the network scores over 0.3 when it stands where the second lens of a frame would,
# beside the only lens over 0.6 (--partner 0.3).
set -euo pipefail
. "$(dirname "$0")/env.sh"
threads=${1:-$(( cores < 8 ? cores : 8 ))}
c=$cache/det
main=$cache/composites/main/manifest.jsonl

training/data.sh
# a letterbox cache older than its set's re-made sunglass composites holds the old images
for s in main dev; do
  if [ -f "$c/$s/index.jsonl" ] && [ "$c/$s/index.jsonl" -ot "$cache/composites/$s/RETINTED" ]; then
    rm -rf "${c:?}/$s"
  fi
done
"$py" -m optisal_train.detector.build_cache --manifest "$main" --out "$c/main" --capacity 20000
"$py" -m optisal_train.detector.build_cache --manifest "$cache/composites/dev/manifest.jsonl" --out "$c/dev" --capacity 1000
"$py" -m optisal_train.detector.build_cache --negatives --out "$c/neg" --capacity 2000
train=(-m optisal_train.detector.train --cache "$c/main" --cache "$c/dev" --neg "$c/neg" --threads "$threads" --workers 4)
OMP_WAIT_POLICY=PASSIVE "$py" "${train[@]}" --out "$c/run1" --iters 7000 --full-iters 700
OMP_WAIT_POLICY=PASSIVE "$py" "${train[@]}" --out "$c/stage2" --iters 10000 --full-iters 1200 --lr 1e-3 \
  --seed 3 --mosaic 0.25 --init "$c/run1/best.pt"
OMP_WAIT_POLICY=PASSIVE "$py" "${train[@]}" --out "$c/stage4" --iters 4000 --full-iters 800 --lr 5e-4 \
  --seed 8 --mosaic 0.25 --far-neg 3 --neg-frac 0.12 --stray-penalty 0.5 --init "$c/stage2/best.pt"
OMP_WAIT_POLICY=PASSIVE "$py" "${train[@]}" --out "$c/stage11" --iters 2500 --full-iters 0 --lr 3e-4 \
  --seed 41 --mosaic 0.25 --far-neg 6 --neg-frac 0.15 --stray-penalty 1.0 --photo 0.12 --photo-zoom 1.35 \
  --turn 0.1 --wide-rot 0.25 --fingers 0.1 --stretch 0.25 --val-every 250 --init "$c/stage4/best.pt"
OMP_WAIT_POLICY=PASSIVE "$py" -m optisal_train.detector.train_refine --det "$c/stage11/best.pt" --cache "$c/main" \
  --cache "$c/dev" --out "$c/refine11" --iters 4000 --threads "$threads" --workers 3 --seed 42 \
  --photo 0.12 --turn 0.1 --stretch 0.25

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$cores" --target optisal-probe >/dev/null
probe=build/training/probe/optisal-probe
ck=$c/stage11/best.pt
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
declare -A score
# every export leaves out the rows the network scores under 0.6: its stray boxes (on chins,
# cheeks, the background) score 0.4-0.64, the lenses nearly always more
floor=0.6
declare -A flags=([plain]="--floor $floor --late-norm" [fused]="--fuse --floor $floor --late-norm"
                  [refined]="--fuse --refine $c/refine11/best.pt --rows 16 --floor $floor --crop --late-norm --partner 0.3")
for v in plain fused refined; do
  read -r -a flag <<< "${flags[$v]}"
  "$py" -m optisal_train.detector.export --ckpt "$ck" --out "$out/$v.onnx" "${flag[@]}" | tail -1
  # ranked by lenses found at IoU 0.9, then by the box errors
  score[$v]=$("$py" -m optisal_train.detector.eval_library composites --split val --limit 800 --manifest "$main" \
      --model "$out/$v.onnx" --probe "$probe" | "$py" -c '
import json, sys
d = json.loads([l for l in sys.stdin if l.startswith("ALL")][0][4:])
print("%.4f" % (d["both_iou90"] - (d["w_med"] + d["h_med"]) - 0.25 * (d["w_p95"] + d["h_p95"])))')
  echo "$v export: validation score ${score[$v]}"
done
choice=plain
for v in fused refined; do
  if "$py" -c "import sys; sys.exit(0 if ${score[$v]} > ${score[$choice]} else 1)"; then choice=$v; fi
done
read -r -a flag <<< "${flags[$choice]}"
echo "shipping the $choice export"
cp "$out/$choice.onnx" models/frame.onnx
scripts/model-checksums.sh  # the list Optisal_init holds the models against

mapfile -t photos < <("$py" -c '
import json, os, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
print("\n".join([os.path.join(os.path.dirname(sys.argv[1]), r["image"]) for r in rows if r["split"] == "val"][:6]))' "$main")
"$py" -m optisal_train.detector.check_export --ckpt "$ck" --onnx models/frame.onnx "${flag[@]}" \
  --probe "$probe" "${photos[@]}"
