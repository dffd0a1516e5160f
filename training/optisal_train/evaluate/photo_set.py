"""Makes a set of less studio-like photos from the composites of one split, to measure
how the models bear what real photos have and the studio composites lack.

Each photo gets, each with its own chance, at least one of: a finger or the edge of a
hand over one lens, clutter (patches of other composites of the same split, away from
their lenses) pasted where it covers no lens or pupil, light falling from one side,
and being a small JPEG photo (its long side 360-720 px, quality 30-90). With --stretch K
it is also stretched along one axis by up to K, as photos resized without keeping their
aspect are, and with --turn D the head is turned aside by up to D degrees (the
photo wrapped onto a cylinder, as training/optisal_train/detector/augment.py head_turn does). Both keep
the lens boxes exact but not the millimetres, so a set made with either is for the
detector alone (training/optisal_train/detector/eval_library.py composites).
Without either, every change is a similarity or none, and the set can be measured end to end
with evaluate.py (the truth in millimetres is the composite's own; pixel scale, pupils,
outlines and boxes follow the resize).

    /usr/bin/python3 -m optisal_train.evaluate.photo_set --split val \\
        --manifest CACHE/composites/main/manifest.jsonl --out CACHE/composites/photoval
"""
import argparse
import json
import os

import cv2
import numpy as np

from ..detector.augment import boxes_from_outlines, clutter, finger, head_turn, side_light
from ..manifest import read_manifest


def keep_clear(boxes, pupils, iris_radius):
    """Regions no clutter may cover: the lens boxes (x1, y1, x2, y2) and a square of
    three iris radii around each pupil."""
    out = [list(b) for b in boxes]
    for x, y in np.reshape(pupils, (-1, 2)):
        out.append([x - 3 * iris_radius, y - 3 * iris_radius, x + 3 * iris_radius, y + 3 * iris_radius])
    return out


def iris_of(r):
    return float(np.ravel(r.get("iris_radius_px") or [20.0]).max())


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--manifest", required=True, help="manifest.jsonl of a composite set")
    ap.add_argument("--split", default="test", help="rows of this split [test]")
    ap.add_argument("--out", required=True, help="folder for the photos and their manifest")
    ap.add_argument("--stretch", type=float, default=1.0,
                    help="largest stretch along one axis (1 = none, the set stays measurable end to end) [1]")
    ap.add_argument("--turn", type=float, default=0.0,
                    help="largest turn of the head aside, degrees, for half the photos (0 = none) [0]")
    ap.add_argument("--limit", type=int, default=0, help="only the first N rows [all]")
    ap.add_argument("--seed", type=int, default=21)
    a = ap.parse_args(argv)
    if not 1.0 <= a.stretch <= 2.0:
        ap.error("--stretch must lie in 1..2")
    if not 0.0 <= a.turn <= 60.0:
        ap.error("--turn must lie in 0..60")
    return a


def draw_changes(rng, a):
    """Which changes a photo gets ({name: bool}): at least one."""
    while True:
        do = {k: rng.random() < p for k, p in
              dict(finger=0.35, clutter=0.5, light=0.5, small=0.5, stretch=0.4 if a.stretch > 1 else 0,
                   turn=0.5 if a.turn > 0 else 0).items()}
        if any(do.values()):
            return do


def resized(img, do, rng, a):
    """(photo, sx, sy) at its final size: smaller and/or stretched as do says."""
    h, w = img.shape[:2]
    sx = sy = 1.0
    if do["small"]:
        sx = sy = min(1.0, rng.uniform(360, 720) / max(h, w))
    if do["stretch"]:
        k = float(np.exp(rng.uniform(-np.log(a.stretch), np.log(a.stretch))))
        sx, sy = sx * k ** 0.5, sy / k ** 0.5
    # every pixel operation happens at the final size
    nw, nh = max(8, int(round(w * sx))), max(8, int(round(h * sy)))
    sx, sy = nw / w, nh / h
    if (nw, nh) != (w, h):
        img = cv2.resize(img, (nw, nh), interpolation=cv2.INTER_AREA if sx * sy < 1 else cv2.INTER_LINEAR)
    return img, sx, sy


def with_clutter(img, r, o, src, boxes, pupils, scale, rng):
    """img with clutter pasted from the other composite o, kept off this photo's
    lenses and pupils (where they are now) and off o's own."""
    other = cv2.imread(os.path.join(src, o["image"]), cv2.IMREAD_COLOR)
    if other is None:
        return img
    nh, nw = img.shape[:2]
    f_o = min(nw / other.shape[1], nh / other.shape[0])
    other = cv2.resize(other, (max(8, int(other.shape[1] * f_o)), max(8, int(other.shape[0] * f_o))),
                       interpolation=cv2.INTER_AREA)
    clear = keep_clear(boxes, pupils, iris_of(r) * scale)
    theirs = keep_clear([[v * f_o for v in b] for b in boxes_from_outlines(o.get("lens_outlines", []))],
                        np.asarray(o["pupils"]) * f_o, iris_of(o) * f_o)
    return clutter(img, clear, other, theirs, rng)


def photo_record(r, name, img, sx, sy, pupils, outl, boxes, quality, do, src):
    """The manifest record of the photo made from row r: its truth moved with it."""
    nh, nw = img.shape[:2]
    extra = {}
    if outl:
        extra = dict(lens_outlines=[o.tolist() for o in outl],
                     lens_boxes=[[b[0], b[1], b[2] - b[0], b[3] - b[1]] for b in boxes])
    t = dict(r, image=name, width=nw, height=nh, pupils=pupils, jpeg_quality=quality,
             photo_changes=sorted(k for k, v in do.items() if v), source=os.path.join(src, r["image"]),
             **extra)
    if do["stretch"] or do["turn"]:   # the millimetres no longer hold
        t["not_to_scale"] = True
        if do["stretch"]:
            t["stretch"] = [sx, sy]
    else:   # a similarity (up to the rounding of the size): the pixel scale and iris follow it
        t["iris_radius_px"] = (np.ravel(r.get("iris_radius_px") or []) * sx).tolist()
        if "mm_per_px" in r:   # glasses-free photos (bare_set.py) have no scale
            t["mm_per_px"] = r["mm_per_px"] / sx
    return t


def make_photo(a, rows, i, src):
    """Photo i of the set, written into --out; returns (its record, the changes made)."""
    r = rows[i]
    rng = np.random.default_rng([a.seed, i])
    img = cv2.imread(os.path.join(src, r["image"]), cv2.IMREAD_COLOR)
    if img is None:
        raise SystemExit("unreadable: " + r["image"])
    do = draw_changes(rng, a)
    img, sx, sy = resized(img, do, rng, a)
    outl = [np.asarray(o, np.float64) * [sx, sy] for o in r.get("lens_outlines", [])]
    pupils = (np.reshape(r["pupils"], (-1, 2)) * [sx, sy]).tolist()
    if do["turn"] and outl:
        img, moved = head_turn(img, outl + [np.asarray(pupils, np.float64)], rng, max_deg=a.turn)
        outl, pupils = moved[:-1], moved[-1].tolist()
    boxes = boxes_from_outlines(outl).tolist()
    if do["finger"] and boxes:
        img = finger(img, np.asarray(boxes[int(rng.integers(len(boxes)))]), rng)
    if do["clutter"]:
        o = rows[(i + 1 + int(rng.integers(len(rows) - 1))) % len(rows)]
        img = with_clutter(img, r, o, src, boxes, pupils, max(sx, sy), rng)
    if do["light"]:
        img = side_light(img, rng)
    quality = int(rng.integers(30, 91)) if do["small"] else 95
    name = "images/%s.jpg" % r["id"]
    cv2.imwrite(os.path.join(a.out, name), img, [cv2.IMWRITE_JPEG_QUALITY, quality])
    return photo_record(r, name, img, sx, sy, pupils, outl, boxes, quality, do, src), do


def main():
    a = parse_args()
    src = os.path.dirname(os.path.abspath(a.manifest))
    rows = read_manifest(a.manifest)
    rows = [r for r in rows if r["split"] == a.split][:a.limit or None]
    if len(rows) < 2:
        raise SystemExit("need at least two rows of split %r" % a.split)
    os.makedirs(os.path.join(a.out, "images"), exist_ok=True)
    tmp = os.path.join(a.out, "manifest.jsonl.tmp")
    counts = dict(finger=0, clutter=0, light=0, small=0, stretch=0, turn=0)
    with open(tmp, "w") as f:
        for i in range(len(rows)):
            t, do = make_photo(a, rows, i, src)
            for k, v in do.items():
                counts[k] += bool(v)
            f.write(json.dumps(t) + "\n")
    os.replace(tmp, os.path.join(a.out, "manifest.jsonl"))
    print("%d photos into %s: %s" % (len(rows), a.out, ", ".join("%s %d" % kv for kv in counts.items())))


if __name__ == "__main__":
    main()
