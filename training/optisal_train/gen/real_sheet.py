"""Real photos above composites of the same kind, for judging what the composites
still lack: the top row holds eye-region crops of the real portraits (public domain,
DATA/real-portraits/glasses), the rows under it crops of composites with frames of the
kinds real wearers have (thin metal, rimless, half-rim, then the rest), all cut alike
around the two lenses and shown at the same size.

The real crops are cut around the labelled lens boxes when a label file is given
(training/labels/real_portraits.csv; its "tune" people only), else around the
middle of the face. The sheet shows altered photos of the credited face sets: it is
written to the cache, not into the repository.

  /usr/bin/python3 -m optisal_train.gen.real_sheet --set CACHE/composites/real1 \\
      --labels training/labels/real_portraits.csv --out CACHE/composites/real1/real_vs_composite.jpg
"""
import argparse
import json
import os

import cv2
import numpy as np

from .. import paths, sheet

KINDS = [("thin metal", lambda r: str(r.get("material", "")).startswith("metal_thin")),
         ("rimless / half-rim", lambda r: r.get("rim") in ("rimless", "half")),
         ("other", lambda r: True)]


def crop_pair(img, boxes, tw, th):
    """Crop around two lens boxes ([x, y, w, h] each) with the same margins for every photo."""
    b = np.asarray(boxes, float)
    x0, x1 = b[:, 0].min(), (b[:, 0] + b[:, 2]).max()
    y0, y1 = b[:, 1].min(), (b[:, 1] + b[:, 3]).max()
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    half_w = (x1 - x0) * 0.68
    half_h = half_w * th / tw
    H, W = img.shape[:2]
    M = np.array([[tw / (2 * half_w), 0, -(cx - half_w) * tw / (2 * half_w)],
                  [0, th / (2 * half_h), -(cy - half_h) * th / (2 * half_h)]])
    flags = cv2.INTER_AREA if 2 * half_w > tw else cv2.INTER_LINEAR
    return cv2.warpAffine(img, M, (tw, th), flags=flags, borderMode=cv2.BORDER_CONSTANT, borderValue=(40, 40, 40))


def real_tiles(labels, n, tw, th):
    folder = os.path.join(paths.DATA, "real-portraits", "glasses")
    tiles = []
    if labels:
        from ..portraits import read_labels
        for r in read_labels(labels, split="tune")[:n]:
            img = cv2.imread(os.path.join(folder, r["photo"]))
            tiles.append(crop_pair(img, r["boxes"], tw, th))
    else:
        for name in sorted(os.listdir(folder))[:n]:
            img = cv2.imread(os.path.join(folder, name))
            H, W = img.shape[:2]
            tiles.append(crop_pair(img, [[0.22 * W, 0.36 * H, 0.26 * W, 0.1 * H],
                                         [0.52 * W, 0.36 * H, 0.26 * W, 0.1 * H]], tw, th))
    return tiles


def composite_rows(root, n, tw, th, split):
    recs = [json.loads(line) for line in open(os.path.join(root, "manifest.jsonl")) if line.strip()]
    recs = [r for r in recs if r["split"] == split]
    rows, used = [], set()
    for _, keep in KINDS:
        picked = [r for r in recs if keep(r) and r["id"] not in used][:n]
        used.update(r["id"] for r in picked)
        rows.append([crop_pair(cv2.imread(os.path.join(root, r["image"])), r["lens_boxes"], tw, th) for r in picked])
    return rows


def label(tile, text):
    return sheet.write_lines(tile, [text], origin=(6, 16), colours=((255, 255, 255),))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--set", required=True, help="composite set folder")
    ap.add_argument("--out", required=True)
    ap.add_argument("--labels", help="label file of the real portraits (crops around the lens boxes)")
    ap.add_argument("--n", type=int, default=6, help="tiles per row [6]")
    ap.add_argument("--split", default="train", help="composites of this split [train]")
    ap.add_argument("--tile", type=int, nargs=2, default=[300, 130], metavar=("W", "H"))
    a = ap.parse_args(argv)
    tw, th = a.tile
    rows = [[label(t, "real") for t in real_tiles(a.labels, a.n, tw, th)]]
    for (name, _), tiles in zip(KINDS, composite_rows(a.set, a.n, tw, th, a.split)):
        rows.append([label(t, name) for t in tiles])
    picture = sheet.grid([t for r in rows for t in (r + [None] * a.n)[:a.n]], a.n, fill=40)
    sheet.save(a.out, picture, quality=88)
    print("wrote", a.out, picture.shape[1], "x", picture.shape[0])


if __name__ == "__main__":
    main()
