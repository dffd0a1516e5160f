#!/usr/bin/env -S /usr/bin/python3
"""Writes the level 4:3 photo the benchmarks measure (they resize it to each size and
turn it for the runs with levelling).

    /usr/bin/python3 bench/prepare_photo.py OUT.ppm [SOURCE ...]

Each SOURCE is a photo with a JSON of the same name beside it (samples/sample.jpg with
samples/sample.json), or a composite set's manifest.jsonl; the first that holds a usable
photo wins: a full-rim frame with less than 0.5 degrees of roll, preferably in a
landscape photo. The photo is cut to the largest 4:3 rectangle centred on the midpoint
of the two lenses that fits inside it (so the frame stays where a user's camera would
put it). Prints the photo used; exits with 1 when no source holds one.
"""
import json
import os
import sys

import cv2


def _centre(boxes):
    if not boxes or len(boxes) != 2:
        return None
    xs = [b[0] + b[2] / 2 for b in boxes]
    ys = [b[1] + b[3] / 2 for b in boxes]
    return sum(xs) / 2, sum(ys) / 2


def cut_4_3(img, centre):
    h, w = img.shape[:2]
    cw, ch = (w, w * 3 // 4) if w * 3 // 4 <= h else (h * 4 // 3, h)
    cx, cy = centre if centre else (w / 2, h / 2)
    x = int(round(min(max(cx - cw / 2, 0), w - cw)))
    y = int(round(min(max(cy - ch / 2, 0), h - ch)))
    return img[y:y + ch, x:x + cw]


def from_manifest(path):
    folder = os.path.dirname(path)
    rows = []
    with open(path) as f:
        for line in f:
            r = json.loads(line)
            if r.get("rim") == "full" and abs(r.get("roll_deg", 90)) < 0.5 and all(r.get("pupil_visible", [True, True])):
                rows.append(r)
    rows.sort(key=lambda r: (r["width"] < 1.2 * r["height"], r["id"]))
    for r in rows:
        img = cv2.imread(os.path.join(folder, r["image"]), cv2.IMREAD_COLOR)
        if img is not None:
            return img, _centre(r.get("lens_boxes")), "%s (composite %s)" % (path, r["id"])
    return None


def from_photo(path):
    img = cv2.imread(path, cv2.IMREAD_COLOR)
    if img is None:
        return None
    meta = {}
    side = os.path.splitext(path)[0] + ".json"
    if os.path.exists(side):
        with open(side) as f:
            meta = json.load(f)
    return img, _centre(meta.get("lens_boxes")), path


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out, sources = sys.argv[1], sys.argv[2:]
    for s in sources:
        if not os.path.exists(s):
            continue
        got = from_manifest(s) if s.endswith(".jsonl") else from_photo(s)
        if got:
            img, centre, name = got
            photo = cut_4_3(img, centre)
            cv2.imwrite(out, photo)
            print("photo: %s, cut to %dx%d" % (name, photo.shape[1], photo.shape[0]))
            return
    print("no photo found in: %s" % " ".join(sources))
    sys.exit(1)


if __name__ == "__main__":
    main()
