"""Contact sheet of a composite set: for each sampled composite the whole photo
with the true lens boxes, outlines and pupils drawn, and beside it an undrawn
close-up of the frame for judging realism.

  /usr/bin/python3 -m optisal_train.gen.contact_sheet --set CACHE/composites/dev \
      --out CACHE/composites/dev/contact_sheet.png --n 24
"""
import argparse
import json
import os
import sys

import cv2
import numpy as np

from .. import sheet


def tile(rec, root, tw=360):
    img = cv2.imread(os.path.join(root, rec["image"]))
    H, W = img.shape[:2]
    boxes = np.array(rec["lens_boxes"])
    x0 = boxes[:, 0].min()
    x1 = (boxes[:, 0] + boxes[:, 2]).max()
    y0 = boxes[:, 1].min()
    y1 = (boxes[:, 1] + boxes[:, 3]).max()
    cx, cy, half = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) * 0.62
    cr = img[int(max(cy - half * 0.55, 0)):int(min(cy + half * 0.55, H)),
             int(max(cx - half, 0)):int(min(cx + half, W))]
    crop = cv2.resize(cr, (tw, int(tw * cr.shape[0] / max(cr.shape[1], 1))), interpolation=cv2.INTER_AREA)
    f = tw / max(W, H)
    th = cv2.resize(img, (int(W * f), int(H * f)), interpolation=cv2.INTER_AREA)
    for o in rec["lens_outlines"]:
        cv2.polylines(th, [np.round(np.array(o) * f * 4).astype(np.int32)], True, (255, 255, 0), 1, cv2.LINE_AA, 2)
    for b in rec["lens_boxes"]:
        cv2.rectangle(th, (int(b[0] * f), int(b[1] * f)), (int((b[0] + b[2]) * f), int((b[1] + b[3]) * f)),
                      (0, 255, 0), 1)
    for (px, py), vis in zip(rec["pupils"], rec["pupil_visible"]):
        cv2.drawMarker(th, (int(px * f), int(py * f)), (0, 0, 255) if vis else (255, 0, 255),
                       cv2.MARKER_CROSS, 6, 1)
    panel = np.full((tw + crop.shape[0] + 18, tw, 3), 40, np.uint8)
    panel[:th.shape[0], :th.shape[1]] = th
    panel[tw:tw + crop.shape[0]] = crop
    t = rec["truth_mm"]
    label = "%s %s %dx%d r%.0f A%d B%d PD%.1f" % (rec["id"], rec["family"][:10], W, H, rec["roll_deg"],
                                                  rec["A_mm"], rec["B_mm"], t["pd"])
    return sheet.write_lines(panel, [label], origin=(3, panel.shape[0] - 5), scale=0.36, colours=((255, 255, 255),))


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--set", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--n", type=int, default=24)
    ap.add_argument("--cols", type=int, default=6)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--tile", type=int, default=360)
    ap.add_argument("--ids", nargs="*")
    a = ap.parse_args(argv)
    recs = [json.loads(l) for l in open(os.path.join(a.set, "manifest.jsonl")) if l.strip()]
    if a.ids:
        recs = [r for r in recs if r["id"] in set(a.ids)]
    else:
        rng = np.random.default_rng(a.seed)
        recs = [recs[i] for i in sorted(rng.choice(len(recs), min(a.n, len(recs)), replace=False))]
    sheet.save(a.out, sheet.grid([tile(r, a.set, a.tile) for r in recs], a.cols, fill=20, gap=4), quality=85)
    print("wrote %s (%d composites)" % (a.out, len(recs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
