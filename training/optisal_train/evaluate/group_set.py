"""Makes photos of several people from the composites of one split: two or three
composites of different people, each scaled (the farther faces smaller) and set side
by side with their own backgrounds, as in a group photo. The manifest keeps every
person's two lens boxes (`people_boxes`, [x, y, w, h] in the group photo's pixels), so
that the detector can be measured on whether the pair it gives is both lenses of one
person, and which:

    /usr/bin/python3 -m optisal_train.evaluate.group_set --split val \\
        --manifest CACHE/composites/main/manifest.jsonl --out CACHE/composites/groupval

The millimetres do not hold across the people, so such a set is for the detector alone.
"""
import argparse
import json
import os

import cv2
import numpy as np

from ..manifest import read_manifest


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--manifest", required=True, help="manifest.jsonl of a composite set")
    ap.add_argument("--split", default="test", help="rows of this split [test]")
    ap.add_argument("--out", required=True, help="folder for the photos and their manifest")
    ap.add_argument("--photos", type=int, default=500, help="how many group photos [500]")
    ap.add_argument("--height", type=int, default=720, help="height of a group photo in pixels [720]")
    ap.add_argument("--seed", type=int, default=31)
    a = ap.parse_args()
    src = os.path.dirname(os.path.abspath(a.manifest))
    rows = read_manifest(a.manifest)
    rows = [r for r in rows if r["split"] == a.split and len(r.get("lens_boxes", [])) == 2]
    if len({r["person"] for r in rows}) < 3:
        raise SystemExit("need composites of at least three people in split %r" % a.split)
    os.makedirs(os.path.join(a.out, "images"), exist_ok=True)
    tmp = os.path.join(a.out, "manifest.jsonl.tmp")
    rng = np.random.default_rng(a.seed)
    with open(tmp, "w") as f:
        for i in range(a.photos):
            n = int(rng.integers(2, 4))
            chosen, people = [], set()
            while len(chosen) < n:
                r = rows[int(rng.integers(len(rows)))]
                if r["person"] not in people:
                    chosen.append(r)
                    people.add(r["person"])
            tiles, boxes, x0 = [], [], 0
            for k, r in enumerate(chosen):
                img = cv2.imread(os.path.join(src, r["image"]), cv2.IMREAD_COLOR)
                if img is None:
                    raise SystemExit("unreadable: " + r["image"])
                # one face nearest the camera, the others smaller, each fitted to the height
                depth = 1.0 if k == 0 else float(rng.uniform(0.55, 0.95))
                s = a.height * depth / img.shape[0]
                tw, th = max(8, int(round(img.shape[1] * s))), max(8, int(round(img.shape[0] * s)))
                tile = cv2.resize(img, (tw, th), interpolation=cv2.INTER_AREA)
                y0 = int(rng.integers(0, a.height - th + 1))
                tiles.append((tile, x0, y0))
                boxes.append([[x * s + x0, y * s + y0, w * s, h * s] for x, y, w, h in r["lens_boxes"]])
                x0 += tw
            order = rng.permutation(n)   # the nearest face anywhere in the row
            canvas = np.full((a.height, x0, 3), 114, np.uint8)
            placed, x = [None] * n, 0
            for j in order:
                tile, old_x, y0 = tiles[j]
                canvas[y0:y0 + tile.shape[0], x:x + tile.shape[1]] = tile
                placed[j] = [[bx - old_x + x, by, bw, bh] for bx, by, bw, bh in boxes[j]]
                x += tile.shape[1]
            name = "images/group%04d.jpg" % i
            cv2.imwrite(os.path.join(a.out, name), canvas, [cv2.IMWRITE_JPEG_QUALITY, 90])
            f.write(json.dumps(dict(id="group%04d" % i, split=a.split, image=name, width=x, height=a.height,
                                    people=[r["id"] for r in chosen], people_boxes=placed,
                                    lens_boxes=placed[0], not_to_scale=True)) + "\n")
    os.replace(tmp, os.path.join(a.out, "manifest.jsonl"))
    print("%d group photos into %s" % (a.photos, a.out))


if __name__ == "__main__":
    main()
