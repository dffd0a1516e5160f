"""The hand-labelled real portraits (DATA/real-portraits/glasses, public domain) as
training samples for the fine-tuning stages: only the people whose split in the label
file is "tune"; the "heldout" ones are never read here.

The label file (training/labels/real_portraits.csv) gives per photo both lens boxes
(x, y, w, h, image-left lens first) and both pupils. For the detector the portraits
are letterboxed into a cache like the composites' (each photo several times, so that a
few dozen photos get a share of the batches; every draw is augmented anew), with a
rounded-rectangle outline inscribed in each labelled box (the boxes are exact, the
outline only approximates the lens for the trainer's rotations).

  /usr/bin/python3 -m optisal_train.portraits --labels training/labels/real_portraits.csv \\
      --out CACHE/det/portraits --copies 30
"""
import argparse
import csv
import math
import os

import cv2
import numpy as np

from . import paths

PORTRAITS = os.path.join(paths.DATA, "real-portraits", "glasses")
OUTLINE_POINTS = 64
# an adult's iris radius over the interpupillary distance (about 5.9 / 63 mm)
IRIS_PER_IPD = 0.094


def read_labels(path, split="tune"):
    """Rows of the label file with that split and every box and pupil filled in."""
    out = []
    with open(path, newline="") as fh:
        for row in csv.DictReader(fh):
            if row.get("split") != split:
                continue
            try:
                boxes = [[float(row[f"{s}_{k}"]) for k in ("x", "y", "w", "h")] for s in ("left", "right")]
                pupils = [[float(row[f"{s}_pupil_{k}"]) for k in ("x", "y")] for s in ("left", "right")]
            except (KeyError, ValueError):
                continue
            out.append(dict(photo=row["photo"], boxes=boxes, pupils=pupils, frame=row.get("frame", ""),
                            person="portrait/" + os.path.splitext(row["photo"])[0]))
    if split == "tune":
        assert not any(r["photo"] in heldout_photos(path) for r in out)
    return out


def heldout_photos(path):
    with open(path, newline="") as fh:
        return {row["photo"] for row in csv.DictReader(fh) if row.get("split") == "heldout"}


def box_outline(box, n=OUTLINE_POINTS, power=4.0):
    """A closed rounded rectangle (superellipse) whose bounding box is exactly box,
    with the four extreme points among its n points."""
    x, y, w, h = box
    t = np.linspace(0, 2 * math.pi, n, endpoint=False)
    c, s = np.cos(t), np.sin(t)
    ex, ey = np.sign(c) * np.abs(c) ** (2 / power), np.sign(s) * np.abs(s) ** (2 / power)
    return np.stack([x + w / 2 * (1 + ex), y + h / 2 * (1 + ey)], 1)


def pupil_eyes(rows):
    """Eye records in the shape the pupil trainer's sampler reads (as composites')."""
    eyes = []
    for r in rows:
        ipd = float(np.hypot(*np.subtract(r["pupils"][1], r["pupils"][0])))
        for e in range(2):
            eyes.append(dict(kind="comp", image=os.path.join(PORTRAITS, r["photo"]), eye=e, pupil=r["pupils"][e],
                             other=r["pupils"][1 - e], iris_r=IRIS_PER_IPD * ipd, box=r["boxes"][e],
                             outline=box_outline(r["boxes"][e]).tolist(), visible=True, mm_per_px=63.0 / ipd,
                             tint="none", person=r["person"], key="portraits/%s#%d" % (r["photo"], e)))
    return eyes


def build_detector_cache(rows, out, copies):
    from .detector.build_cache import Cache, composite_record
    from .detector.common import letterbox_bgr
    cache = Cache(out, capacity=len(rows) * copies, writable=True)
    have = {r["id"] for r in cache.records}
    for r in rows:
        img = cv2.imread(os.path.join(PORTRAITS, r["photo"]), cv2.IMREAD_COLOR)
        if img is None:
            raise IOError(r["photo"])
        lb, geom = letterbox_bgr(img)
        rec = dict(split="train", person=r["person"], family="portrait:" + r["frame"], width=img.shape[1],
                   height=img.shape[0], lens_boxes=r["boxes"],
                   lens_outlines=[box_outline(b).tolist() for b in r["boxes"]])
        for k in range(copies):
            rec["id"] = "%s#%d" % (r["photo"], k)
            if rec["id"] not in have:
                cache.append(lb, composite_record(rec, geom))
    print("portraits cached: %d photos x %d" % (len(rows), copies), flush=True)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--labels", required=True, help="the label file (real_portraits.csv)")
    ap.add_argument("--out", required=True, help="detector cache folder")
    ap.add_argument("--copies", type=int, default=30, help="times each photo is cached [30]")
    a = ap.parse_args(argv)
    build_detector_cache(read_labels(a.labels), a.out, a.copies)


if __name__ == "__main__":
    main()
