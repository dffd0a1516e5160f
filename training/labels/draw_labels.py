#!/usr/bin/env -S /usr/bin/python3
"""Draw the hand labels of the real photos onto zoomed crops of the photos, for checking.

Each output PNG is the region around both lenses (or, with --lens, around each lens on its
own), enlarged (default 4x), with the lens boxes (magenta), the pupil centres (red
crosses) and a ruler in the photo's own pixels along the top and left edges.

The label file picks its photo folder: real_portraits.csv the real portraits,
real_photos_cc0.csv the CC0 stock photos (--photos overrides it).

  /usr/bin/python3 training/labels/draw_labels.py --out label_check
  /usr/bin/python3 training/labels/draw_labels.py --out label_check --photo B000574.jpg --zoom 6
  /usr/bin/python3 training/labels/draw_labels.py --out label_check \\
      --labels training/labels/real_photos_cc0.csv --lens --zoom 8
"""
import argparse
import csv
import os

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
MARGIN = 30
# the photo folder (under the data root) of each label file
PHOTO_DIRS = {"real_portraits.csv": os.path.join("real-portraits", "glasses"),
              "real_photos_cc0.csv": "real-photos-cc0"}


def read_labels(path):
    """Rows of the label file with the numbers parsed; rows left empty (unlabellable) are kept
    with boxes None."""
    rows = []
    with open(path, newline="") as f:
        for r in csv.DictReader(f):
            if r["left_x"] == "":
                r["boxes"] = None
            else:
                r["boxes"] = [[float(r[f"{k}_{c}"]) for c in "xywh"] for k in ("left", "right")]
                r["pupils"] = [[float(r[f"{k}_pupil_{c}"]) for c in "xy"] for k in ("left", "right")]
            rows.append(r)
    return rows


def draw(img, row, zoom, lenses=(0, 1)):
    """Zoomed crop around the given lenses (0 image-left, 1 image-right) with the labels
    drawn; pixel (r, c) has its centre at x = c, y = r, so a continuous coordinate x lands at
    (x - x0 + 0.5) * zoom in the crop."""
    H, W = img.shape[:2]
    b = np.array(row["boxes"])[list(lenses)]
    pad = 0.1 * b[:, 2].max()
    x0 = int(max(0, np.floor(b[:, 0].min() - pad)))
    y0 = int(max(0, np.floor(b[:, 1].min() - pad)))
    x1 = int(min(W, np.ceil((b[:, 0] + b[:, 2]).max() + pad)))
    y1 = int(min(H, np.ceil((b[:, 1] + b[:, 3]).max() + pad)))
    crop = cv2.resize(img[y0:y1, x0:x1], None, fx=zoom, fy=zoom,
                      interpolation=cv2.INTER_CUBIC if zoom > 1 else cv2.INTER_AREA)
    out = np.full((crop.shape[0] + MARGIN, crop.shape[1] + MARGIN, 3), 40, np.uint8)
    out[MARGIN:, MARGIN:] = crop

    def u(x, o):
        return int(round((x - o + 0.5) * zoom)) + MARGIN

    # a tick at every pixel centre from 8x on, numbers every 5 px there, else every 4 ticks
    step, every = (1, 5) if zoom >= 8 else (5, 20) if zoom >= 2 else (25, 100)
    for x in range((x0 // step + 1) * step, x1, step):
        cv2.line(out, (u(x, x0), MARGIN - (9 if x % (2 * step) == 0 else 4)), (u(x, x0), MARGIN - 1), (255, 255, 255), 1)
        if x % every == 0:
            cv2.putText(out, str(x), (u(x, x0) - 10, 10), cv2.FONT_HERSHEY_SIMPLEX, 0.35, (0, 255, 255), 1)
    for y in range((y0 // step + 1) * step, y1, step):
        cv2.line(out, (MARGIN - (9 if y % (2 * step) == 0 else 4), u(y, y0)), (MARGIN - 1, u(y, y0)), (255, 255, 255), 1)
        if y % every == 0:
            cv2.putText(out, str(y), (0, u(y, y0) + 4), cv2.FONT_HERSHEY_SIMPLEX, 0.35, (0, 255, 255), 1)
    for bx, by, bw, bh in b:
        cv2.rectangle(out, (u(bx, x0), u(by, y0)), (u(bx + bw, x0), u(by + bh, y0)), (255, 0, 255), 1)
    for px, py in np.array(row["pupils"])[list(lenses)]:
        cv2.drawMarker(out, (u(px, x0), u(py, y0)), (0, 0, 255), cv2.MARKER_CROSS, 16, 1)
    cv2.putText(out, f"{row['photo']} {row['split']} {row['frame']}", (MARGIN + 4, out.shape[0] - 8),
                cv2.FONT_HERSHEY_SIMPLEX, 0.5, (0, 255, 255), 1)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", required=True, help="folder for the drawn PNGs")
    ap.add_argument("--data", default=os.environ.get("KIVO_DATA_DIR", os.path.join(REPO, "..", "shared", "data")),
                    help="data root holding the photo folders (default: $KIVO_DATA_DIR, else <repo>/../shared/data)")
    ap.add_argument("--labels", default=os.path.join(HERE, "real_portraits.csv"),
                    help="label file (default: real_portraits.csv; also real_photos_cc0.csv)")
    ap.add_argument("--photos", help="photo folder under the data root (default: the label file's, "
                                     + ", ".join(f"{k}: {v}" for k, v in PHOTO_DIRS.items()) + ")")
    ap.add_argument("--lens", action="store_true", help="one PNG per lens (NAME_left.png, NAME_right.png)")
    ap.add_argument("--photo", action="append", help="only these photos (repeatable)")
    ap.add_argument("--zoom", type=float, default=4.0,
                    help="enlargement of a 675 px wide photo; other sizes are enlarged in proportion, "
                         "so every crop shows the same detail")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    sub = a.photos or PHOTO_DIRS.get(os.path.basename(a.labels))
    if sub is None:
        raise SystemExit(f"no photo folder known for {os.path.basename(a.labels)}: give --photos")
    photos = os.path.join(a.data, sub)
    n = 0
    for row in read_labels(a.labels):
        if a.photo and row["photo"] not in a.photo:
            continue
        if row["boxes"] is None:
            print(f"{row['photo']}: {row['checked']}")
            continue
        img = cv2.imread(os.path.join(photos, row["photo"]))
        if img is None:
            raise SystemExit(f"cannot read {os.path.join(photos, row['photo'])}")
        zoom = min(16.0, a.zoom * 675.0 / img.shape[1])
        stem = os.path.join(a.out, os.path.splitext(row["photo"])[0])
        if a.lens:
            for i, side in enumerate(("left", "right")):
                cv2.imwrite(f"{stem}_{side}.png", draw(img, row, zoom, (i,)))
        else:
            cv2.imwrite(stem + ".png", draw(img, row, zoom))
        n += 1
    print(f"{n} photos drawn into {a.out}")


if __name__ == "__main__":
    main()
