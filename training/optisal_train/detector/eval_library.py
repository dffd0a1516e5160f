"""Measure frame.onnx through the C++ library's detector and pair selection.

Composite test split (figures of the model card):
  /usr/bin/python3 -m optisal_train.detector.eval_library composites \
      --manifest CACHE/composites/main/manifest.jsonl \
      --model models/frame.onnx --probe build/training/probe/optisal-probe
Real photos (evaluation only; a small blurred contact sheet, kept outside the repo):
  /usr/bin/python3 -m optisal_train.detector.eval_library real \
      --model models/frame.onnx --probe ... --sheet CACHE/eval/frame_real_sheet.jpg
Glasses-free photos of the test people (nothing should be found), or with --manifest
those of a set made by training/optisal_train/evaluate/bare_set.py and photo_set.py:
  /usr/bin/python3 -m optisal_train.detector.eval_library bare --model models/frame.onnx --probe ...
Photos of several people (training/optisal_train/evaluate/group_set.py): is the pair one person's?
  /usr/bin/python3 -m optisal_train.detector.eval_library group \
      --manifest CACHE/composites/groupval/manifest.jsonl --model models/frame.onnx --probe ...

Without --probe, a Python copy of the library (same letterbox, OpenCV's ONNX
importer, same decoding, NMS and pair selection) stands in; the output says
which engine was used.
"""
import argparse
import csv
import json
import os
import tempfile
from collections import defaultdict

import cv2
import numpy as np

from ..paths import EVAL_PHOTOS, FACES
from ..split import is_test_person, person_of
from .. import probe as optisal_probe
from ..manifest import read_manifest
from .common import box_iou, letterbox_bgr
from .libpost import has_stray, library_detect, pair_metrics, select_pair


def run_probe(probe, model, paths):
    """{photo: (detections [(box, confidence)], pair)} through the C++ library."""
    try:
        recs = optisal_probe.detect(probe, model, paths)
    except RuntimeError as e:
        raise SystemExit(str(e)) from None
    return {p: ([(d["box"], d["confidence"]) for d in j["detections"]], j["pair"]) for p, j in recs.items()}


def run_python(model, paths):
    net = cv2.dnn.readNetFromONNX(model)
    out = {}
    for p in paths:
        img = cv2.imread(p, cv2.IMREAD_COLOR)
        lb, _ = letterbox_bgr(img)
        net.setInput((lb.astype(np.float32) / 255.0).transpose(2, 0, 1)[None].copy(), "images")
        rows = net.forward("output0")[0]
        dets = library_detect(rows, img.shape[1], img.shape[0])
        out[p] = (dets, select_pair(dets))
    return out


def detect_all(a, paths):
    if a.probe:
        return run_probe(a.probe, a.model, paths), "C++ optisal-probe (ONNX Runtime)"
    return run_python(a.model, paths), "Python copy of the library (OpenCV dnn)"


def _narrow(job):
    src, dst, k = job
    img = cv2.imread(src, cv2.IMREAD_COLOR)
    cv2.imwrite(dst, cv2.resize(img, (max(1, int(round(img.shape[1] / k))), img.shape[0]),
                                interpolation=cv2.INTER_AREA), [cv2.IMWRITE_JPEG_QUALITY, 95])


def squeeze_photos(paths, recs, k, folder, jobs=4):
    """The photos narrowed k times (width / k, height kept, as photos resized
    to a square without keeping their aspect are), written into folder, and
    their records with the lens boxes narrowed alike."""
    from multiprocessing import Pool
    out = [os.path.join(folder, "%06d.jpg" % i) for i in range(len(paths))]
    with Pool(jobs) as pool:
        pool.map(_narrow, [(p, q, k) for p, q in zip(paths, out)], chunksize=8)
    recs = [dict(r, lens_boxes=[[x / k, y, w / k, h] for x, y, w, h in r["lens_boxes"]]) for r in recs]
    return out, recs


def composites(a):
    if a.squeeze < 1.0:
        raise SystemExit("--squeeze must be at least 1")
    root = os.path.dirname(os.path.abspath(a.manifest))
    recs = [r for r in read_manifest(a.manifest) if r["split"] == a.split]
    if a.split == "test" and any(not is_test_person(r["person"]) for r in recs):
        print("warning: test split holds training people")
    if a.limit:
        recs = recs[:a.limit]
    paths = [os.path.join(root, r["image"]) for r in recs]
    with tempfile.TemporaryDirectory() as tmp:
        if a.squeeze > 1.0:
            paths, recs = squeeze_photos(paths, recs, a.squeeze, tmp)
        res, engine = detect_all(a, paths)
    rows, groups, fails, stray = [], defaultdict(list), [], 0
    for r, p in zip(recs, paths):
        dets, pair = res[p]
        stray += has_stray(dets, r["lens_boxes"])
        rows.append((pair, r["lens_boxes"]))
        groups["family " + r["family"]].append((pair, r["lens_boxes"]))
        groups["rim " + r["rim"]].append((pair, r["lens_boxes"]))
        groups["person " + r["person"].split("/")[0]].append((pair, r["lens_boxes"]))
        ok = pair is not None and all(
            box_iou([q[0], q[1], q[0] + q[2], q[1] + q[3]], [t[0], t[1], t[0] + t[2], t[1] + t[3]]) >= 0.9
            for q, t in zip(pair, r["lens_boxes"]))
        if not ok:
            fails.append({"id": r["id"], "family": r["family"], "n_dets": len(dets), "pair": pair,
                          "truth": [[round(v, 1) for v in t] for t in r["lens_boxes"]]})
    m = pair_metrics(rows)
    print("engine: %s" % engine)
    print("ALL %s" % json.dumps({k: (round(v, 3) if isinstance(v, float) else v) for k, v in m.items()}))
    for g in sorted(groups):
        gm = pair_metrics(groups[g])
        print("  %-28s n=%4d both>=0.9: %6.2f%%  w med %.3f%% p95 %.3f%% bias %+.3f%%  "
              "h med %.3f%% p95 %.3f%% bias %+.3f%%" % (
                  g, gm["n"], gm["both_iou90"], gm["w_med"], gm["w_p95"], gm["w_bias"],
                  gm["h_med"], gm["h_p95"], gm["h_bias"]))
    if a.fails:
        with open(a.fails, "w") as fh:
            for f in fails:
                fh.write(json.dumps(f) + "\n")
    print("failures: %d (of %d)" % (len(fails), len(recs)))
    print("composites with a box on no lens (IoU < 0.3 with each): %d (of %d)" % (stray, len(recs)))


def whose_pair(pair, people, thr):
    """The index of the person (their two boxes [x, y, w, h]) whose lenses the pair
    (left, right) holds at IoU thr or more each, or None."""
    if pair is None:
        return None
    xyxy = lambda b: [b[0], b[1], b[0] + b[2], b[1] + b[3]]
    for k, boxes in enumerate(people):
        if all(box_iou(xyxy(p), xyxy(t)) >= thr for p, t in zip(pair, sorted(boxes, key=lambda b: b[0]))):
            return k
    return None


def group(a):
    """Photos of several people (training/optisal_train/evaluate/group_set.py): is the pair both lenses
    of one person, and of the person whose lens boxes are the largest (the library takes
    the two largest boxes when they can be one frame)?"""
    root = os.path.dirname(os.path.abspath(a.manifest))
    recs = read_manifest(a.manifest)[:a.limit or None]
    paths = [os.path.join(root, r["image"]) for r in recs]
    res, engine = detect_all(a, paths)
    n = len(recs)
    one5 = one9 = nearest = nopair = 0
    for r, p in zip(recs, paths):
        pair = res[p][1]
        nopair += pair is None
        k5, k9 = whose_pair(pair, r["people_boxes"], 0.5), whose_pair(pair, r["people_boxes"], 0.9)
        one5 += k5 is not None
        one9 += k9 is not None
        largest = max(range(len(r["people_boxes"])), key=lambda k: sum(w * h for _, _, w, h in r["people_boxes"][k]))
        nearest += k5 == largest
    print("engine: %s" % engine)
    print("group photos: %d; the pair is one person's two lenses (IoU >= 0.5): %d, at IoU >= 0.9: %d; "
          "the largest-lensed person's: %d; no pair: %d" % (n, one5, one9, nearest, nopair))


def inside(box, region, tol):
    x, y, w, h = box
    x1, y1, x2, y2 = region
    tx, ty = tol * (x2 - x1), tol * (y2 - y1)
    return x >= x1 - tx and y >= y1 - ty and x + w <= x2 + tx and y + h <= y2 + ty


def real(a):
    by_img = defaultdict(list)
    with open(os.path.join(EVAL_PHOTOS, "glasses_bboxes_from_polygons.csv")) as fh:
        for r in csv.DictReader(fh):
            by_img[r["image"]].append([float(r[k]) for k in ("x_min", "y_min", "x_max", "y_max")])
    names = sorted(by_img)
    paths = [os.path.join(EVAL_PHOTOS, n) for n in names]
    res, engine = detect_all(a, paths)
    good, tiles, lines = 0, [], []
    cell = a.cell
    for n, p in zip(names, paths):
        dets, pair = res[p]
        regions = by_img[n]
        hit = pair is not None and any(all(inside(b, g, a.tol) for b in pair) for g in regions)
        good += hit
        lines.append("%s %-60s dets=%d pair=%s" % ("OK  " if hit else "MISS", n.split("/")[-1][:60], len(dets), pair))
        img = cv2.imread(p)
        s = cell / img.shape[1]
        small = cv2.resize(img, (cell, int(round(img.shape[0] * s))), interpolation=cv2.INTER_AREA)
        small = cv2.GaussianBlur(small, (0, 0), 1.2)
        for g in regions:
            cv2.rectangle(small, (int(g[0] * s), int(g[1] * s)), (int(g[2] * s), int(g[3] * s)), (255, 255, 0), 1)
        for b, _ in dets:
            cv2.rectangle(small, (int(b[0] * s), int(b[1] * s)), (int((b[0] + b[2]) * s), int((b[1] + b[3]) * s)), (0, 165, 255), 1)
        for b in pair or []:
            cv2.rectangle(small, (int(b[0] * s), int(b[1] * s)), (int((b[0] + b[2]) * s), int((b[1] + b[3]) * s)), (0, 255, 0) if hit else (0, 0, 255), 2)
        cv2.putText(small, "OK" if hit else "MISS", (3, 14), cv2.FONT_HERSHEY_SIMPLEX, 0.45, (0, 255, 0) if hit else (0, 0, 255), 1)
        tiles.append(small)
    print("engine: %s" % engine)
    print("\n".join(lines))
    print("real photos with both lenses inside a glasses box: %d of %d" % (good, len(names)))
    if a.sheet:
        cols = 6
        rows = (len(tiles) + cols - 1) // cols
        sheet = np.zeros((rows * cell, cols * cell, 3), np.uint8)
        for i, t in enumerate(tiles):
            r, c = divmod(i, cols)
            sheet[r * cell:r * cell + t.shape[0], c * cell:c * cell + t.shape[1]] = t[:cell, :cell]
        cv2.imwrite(a.sheet, sheet, [cv2.IMWRITE_JPEG_QUALITY, 80])
        print("contact sheet: %s" % a.sheet)


def bare(a):
    """Studio photos of the test people, who wear no glasses, or with --manifest the
    photos of a glasses-free set (training/optisal_train/evaluate/bare_set.py, photo_set.py): any pair
    is a false measurement."""
    if a.manifest:
        root = os.path.dirname(os.path.abspath(a.manifest))
        paths = [os.path.join(root, r["image"]) for r in read_manifest(a.manifest)]
    else:
        paths = [os.path.join(FACES, sub, name) for sub in ("neutral_front", "smiling_front", "canada")
                 for name in sorted(os.listdir(os.path.join(FACES, sub)))
                 if name.endswith(".jpg") and is_test_person(person_of(sub + "/" + name))]
    if a.limit:
        paths = paths[:a.limit]
    res, engine = detect_all(a, paths)
    any_box = sum(1 for p in paths if res[p][0])
    pairs = [p for p in paths if res[p][1] is not None]
    print("engine: %s" % engine)
    print("glasses-free %s: %d; with any lens box: %d; with a lens pair (a false measurement): %d"
          % ("photos" if a.manifest else "test photos", len(paths), any_box, len(pairs)))
    for p in pairs:
        print("  PAIR %s %s" % (os.path.relpath(p, FACES), res[p][1]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["composites", "real", "bare", "group"])
    ap.add_argument("--model", required=True)
    ap.add_argument("--probe")
    ap.add_argument("--manifest")
    ap.add_argument("--split", default="test", help="composite split to measure (val to choose between models)")
    ap.add_argument("--limit", type=int, default=0)
    ap.add_argument("--squeeze", type=float, default=1.0,
                    help="composites: narrow every photo this many times first (width / K, height kept)")
    ap.add_argument("--fails", help="write the failed composites here (jsonl)")
    ap.add_argument("--sheet")
    ap.add_argument("--cell", type=int, default=150, help="contact-sheet tile width in pixels")
    ap.add_argument("--tol", type=float, default=0.05, help="slack around a glasses box, as a fraction of its size")
    a = ap.parse_args()
    if a.mode in ("composites", "group") and not a.manifest:
        ap.error("%s needs --manifest" % a.mode)
    {"composites": composites, "real": real, "bare": bare, "group": group}[a.mode](a)


if __name__ == "__main__":
    main()
