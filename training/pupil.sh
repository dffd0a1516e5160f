#!/usr/bin/env bash
# Trains eyeball.onnx from nothing in one resumable command: the training data
# (training/data.sh), four training stages, and the export to models/eyeball.onnx with its
# presence calibration and the check of the file against PyTorch through ONNX Runtime.
#   training/pupil.sh [THREADS]   torch threads [cores, at most 6]
# Everything it makes goes under CACHE/pupil (CACHE: training/optisal_train/paths.py).
# Stage 1 (CACHE/pupil/run1): from scratch, 19,200 steps. Stage 2
# (CACHE/pupil/stage2): from stage 1's last weights on a fresh schedule, 15,000 steps,
# after the composites' pupil visibility was corrected. Stage 3 (CACHE/pupil/stage3):
# from stage 2's best weights, 10,000 steps with sunglass-tint negatives up to the hidden
# limit and medium tints the pupil is seen through. Stage 7 (CACHE/pupil/stage7): from
# stage 3's best weights, 3,000 steps in which only the presence output learns (the heat
# map stays stage 3's), with the composites' darker sunglasses, tint negatives under 0.12 of
# the light and medium tints down to 0.2. last.pt after every epoch of 300 steps: rerun
# to resume.
set -euo pipefail
. "$(dirname "$0")/env.sh"
threads=${1:-$(( cores < 6 ? cores : 6 ))}
c=$cache/pupil

training/data.sh
OMP_WAIT_POLICY=PASSIVE "$py" -m optisal_train.pupil.train --out "$c/run1" --steps 19200 \
  --threads "$threads" --workers 3
OMP_WAIT_POLICY=PASSIVE "$py" -m optisal_train.pupil.train --out "$c/stage2" --init "$c/run1/last.pt" \
  --steps 15000 --lr 1e-3 --seed 4321 --threads "$threads" --workers 3
OMP_WAIT_POLICY=PASSIVE "$py" -m optisal_train.pupil.train --out "$c/stage3" --init "$c/stage2/best.pt" \
  --steps 10000 --lr 5e-4 --seed 2468 --dark-tint 0.3 --mid-tint 0.3 --threads "$threads" --workers 3
OMP_WAIT_POLICY=PASSIVE "$py" -m optisal_train.pupil.train --out "$c/stage7" --init "$c/stage3/best.pt" \
  --steps 3000 --lr 1e-3 --seed 8644 --dark-tint 0.12 --mid-tint 0.4 --mid-low 0.2 --presence-only \
  --threads "$threads" --workers 3
"$py" -m optisal_train.pupil.export --ckpt "$c/stage7/best.pt" --out models/eyeball.onnx --threads "$threads"
scripts/model-checksums.sh  # the list Optisal_init holds the models against
