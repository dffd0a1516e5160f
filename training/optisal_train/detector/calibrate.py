"""The box-size calibration of an exported frame.onnx: the factors that take the
size bias out of its boxes where the library measures.

The library measures on upright lenses (it levels a tilted photo and detects
again), and there a detector trained on heads rolled by up to 15 degrees makes
its boxes a little too wide: it regresses towards the larger boxes of rolled
lenses. This runs the file through the C++ library's detector and pair
selection on the validation composites whose head roll is under --max-roll,
takes the signed median of the relative width and height errors of the lens
boxes of the pairs found (bw, bh) and prints 1 / (1 + bw),1 / (1 + bh), the
factors for export.py --box-scale.

  /usr/bin/python3 -m optisal_train.detector.calibrate --model FILE.onnx \\
      --manifest CACHE/composites/main/manifest.jsonl --probe build/tools/optisal-probe
The last line of the output is W,H.
"""
import argparse
import os

from .common import read_manifest
from .eval_library import run_probe
from .libpost import pair_metrics


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", required=True)
    ap.add_argument("--manifest", required=True)
    ap.add_argument("--probe", required=True, help="the C++ library's optisal-probe")
    ap.add_argument("--split", default="val")
    ap.add_argument("--limit", type=int, default=800, help="the split's first N composites [800]")
    ap.add_argument("--max-roll", type=float, default=1.0, help="head roll under this many degrees [1]")
    a = ap.parse_args()
    if a.limit < 1 or a.max_roll <= 0:
        ap.error("--limit and --max-roll must be greater than 0")
    root = os.path.dirname(os.path.abspath(a.manifest))
    recs = [r for r in read_manifest(a.manifest) if r["split"] == a.split][:a.limit]
    recs = [r for r in recs if abs(r.get("roll_deg", 0.0)) < a.max_roll]
    if not recs:
        raise SystemExit("no %s composite with a roll under %g degrees" % (a.split, a.max_roll))
    paths = [os.path.join(root, r["image"]) for r in recs]
    res = run_probe(a.probe, a.model, paths)
    m = pair_metrics([(res[p][1], r["lens_boxes"]) for p, r in zip(paths, recs)])
    if not m["found"]:
        raise SystemExit("no pair found: nothing to calibrate on")
    bw, bh = m["w_bias"], m["h_bias"]        # signed medians, in per cent
    print("%d lenses of %d composites: width %+.3f %%, height %+.3f %% (signed medians)"
          % (2 * m["found"], len(recs), bw, bh))
    print("%.7f,%.7f" % (1.0 / (1.0 + bw / 100), 1.0 / (1.0 + bh / 100)))


if __name__ == "__main__":
    main()
