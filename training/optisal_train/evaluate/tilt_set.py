"""Makes a set of heads tilted far from the test composites of a set, to measure them
end to end with evaluate.py.

Each photo is turned about its centre so that the head's roll lands between --min and
--max degrees (either way) and cut to the largest upright rectangle of its own aspect
that lies inside the turned photo, so that the picture has no filled corners (corners
filled with drawn-out edge pixels or a mirrored photo gave the detector stripes and
mirrored faces no real photo has). Photos whose lenses would not lie wholly inside that
rectangle, with a margin, are left out and counted. A turn of the whole photo changes
no physical length, so the truth in millimetres is the composite's own; the pupils,
the lens outlines and boxes (in pixels) and the roll are turned with it.

    /usr/bin/python3 -m optisal_train.evaluate.tilt_set \\
        --manifest CACHE/composites/main/manifest.jsonl --out CACHE/composites/tilt
    /usr/bin/python3 -m optisal_train.evaluate.evaluate \\
        --manifest CACHE/composites/tilt/manifest.jsonl --out CACHE/eval/tilt
"""
import argparse
import json
import math
import os

import cv2
import numpy as np

from ..manifest import read_manifest


def inner_size(w, h, angle):
    """Largest upright rectangle of aspect w:h centred inside a w x h picture turned by
    angle degrees: its corners, turned back, must lie inside the picture."""
    c, s = abs(math.cos(math.radians(angle))), abs(math.sin(math.radians(angle)))
    k = min(w / (w * c + h * s), h / (w * s + h * c)) * 0.99   # a little inside: no black edge pixels
    return int(math.floor(w * k)), int(math.floor(h * k))


def turn(img, points, angle):
    """Turns img by angle degrees (counter-clockwise on screen) about its centre and cuts
    it to the largest upright rectangle inside the turned picture (inner_size). Returns
    the new image and the points moved with it."""
    h, w = img.shape[:2]
    nw, nh = inner_size(w, h, angle)
    m = cv2.getRotationMatrix2D(((w - 1) / 2.0, (h - 1) / 2.0), angle, 1.0)
    m[0, 2] += (nw - w) / 2.0
    m[1, 2] += (nh - h) / 2.0
    out = cv2.warpAffine(img, m, (nw, nh), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT)
    # the matrix maps pixel centres; the points are in corner coordinates
    p = np.asarray(points, np.float64).reshape(-1, 2) - 0.5
    q = p @ m[:, :2].T + m[:, 2] + 0.5
    return out, q


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--manifest", required=True, help="manifest.jsonl of a composite set")
    ap.add_argument("--split", default="test", help="rows of this split [test]")
    ap.add_argument("--out", required=True, help="folder for the turned photos and their manifest")
    ap.add_argument("--min", type=float, default=15.0, help="smallest roll of the turned heads, degrees [15]")
    ap.add_argument("--max", type=float, default=30.0, help="largest roll, degrees [30]")
    ap.add_argument("--limit", type=int, default=0, help="only the first N rows [all]")
    ap.add_argument("--seed", type=int, default=11)
    a = ap.parse_args()
    if not 0 <= a.min <= a.max < 90:
        ap.error("need 0 <= --min <= --max < 90")

    src = os.path.dirname(os.path.abspath(a.manifest))
    rows = read_manifest(a.manifest)
    rows = [r for r in rows if r["split"] == a.split][:a.limit or None]
    os.makedirs(os.path.join(a.out, "images"), exist_ok=True)
    rng = np.random.default_rng(a.seed)
    tmp = os.path.join(a.out, "manifest.jsonl.tmp")
    left_out = kept = 0
    with open(tmp, "w") as f:
        for r in rows:
            img = cv2.imread(os.path.join(src, r["image"]), cv2.IMREAD_COLOR)
            if img is None:
                raise SystemExit("unreadable: " + r["image"])
            target = float(rng.choice([-1, 1]) * rng.uniform(a.min, a.max))
            # roll is measured with y pointing down (clockwise on screen is positive);
            # getRotationMatrix2D turns counter-clockwise for a positive angle
            angle = r["roll_deg"] - target
            outl = [np.asarray(o, np.float64) for o in r.get("lens_outlines", [])]
            out, q = turn(img, np.concatenate([np.reshape(r["pupils"], (-1, 2))] + outl), angle)
            q, moved = q[:2], q[2:]
            if len(moved):
                span = np.ptp(moved[:, 0])
                margin = 0.15 * span
                if (moved.min(axis=0) < margin).any() or (moved.max(axis=0) > [out.shape[1] - margin,
                                                                               out.shape[0] - margin]).any():
                    left_out += 1
                    continue
            outl = np.split(moved, np.cumsum([len(o) for o in outl])[:-1]) if outl else []
            extra = {}
            if outl:
                extra = dict(lens_outlines=[o.tolist() for o in outl],
                             lens_boxes=[[o[:, 0].min(), o[:, 1].min(), np.ptp(o[:, 0]), np.ptp(o[:, 1])] for o in outl])
            name = "images/%s.jpg" % r["id"]
            cv2.imwrite(os.path.join(a.out, name), out, [cv2.IMWRITE_JPEG_QUALITY, 95])
            t = dict(r, image=name, width=int(out.shape[1]), height=int(out.shape[0]), roll_deg=target,
                     pupils=q.tolist(), turned_deg=angle, source=os.path.join(src, r["image"]), **extra)
            f.write(json.dumps(t) + "\n")
            kept += 1
    os.replace(tmp, os.path.join(a.out, "manifest.jsonl"))
    print("%d photos turned to a roll of %g-%g degrees into %s; %d left out (lenses too near the cut)"
          % (kept, a.min, a.max, a.out, left_out))


if __name__ == "__main__":
    main()
