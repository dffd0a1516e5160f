"""Measure models/eyeball.onnx through the library's PupilLocator.

    /usr/bin/python3 -m optisal_train.pupil.eval_library --probe build/training/probe/optisal-probe

Cases (test people only; --split val: the validation composites instead, no faces):
  * composites of the test split (dev and main sets): every visible pupil with
    its true lens box and with a jittered box (4 % of the lens size, seeded);
    error in mm with the composite's own mm_per_px; pupils refused (score <= 0);
    and a box up to 30 % larger moved so that the pupil lies in the top 10-30 % of
    the crop ("high": big frames worn with the eye high in the lens);
  * crops without a visible pupil: test composites whose pupils are hidden
    (sunglasses) and lens boxes moved away from both eyes; share accepted;
  * the annotated held-out faces (canada/ and London ids that are multiples of
    5): a lens-sized box from the eye corners (a jittered one, a "high" one); error as a
    fraction of the distance between the pupils; a contact sheet.

With --squeeze K (composites only) every photo is first narrowed K times
(width / K, height kept, as photos resized to a square without keeping their
aspect are) and the boxes with it; the found pupils are widened back, so the
errors stay in the composite's own millimetres.

With --backend python the same crops go through an exact re-implementation of
the locator (engine square, grey padding, resize, normalisation, ONNX Runtime,
single-precision logistic, first peak, band test) instead of optisal-probe.
"""
import argparse
import json
import math
import os
import sys
import tempfile

import cv2
import numpy as np

from .. import paths
from .. import probe as optisal_probe
from ..manifest import read_manifest, set_manifest
from ..split import is_test_person
from .common import decode, engine_square, eye_lens_box, load_annotated_faces, normalise, resize_input
from .data import HIDDEN_TRANSMISSION, place_pupil


# ---------------------------------------------------------------- cases
def int_box(b):
    return [int(round(v)) for v in b]


def inside(img_wh, box):
    sx, sy, side = engine_square(box)
    W, H = img_wh
    return side >= 4 and sx >= 0 and sy >= 0 and sx + side <= W and sy + side <= H


def jittered(rng, b, amount=0.04):
    x, y, w, h = b
    w2 = w * (1 + rng.normal(0, amount))
    h2 = h * (1 + rng.normal(0, amount))
    cx = x + w / 2 + rng.normal(0, amount) * w
    cy = y + h / 2 + rng.normal(0, amount) * h
    return [cx - w2 / 2, cy - h2 / 2, w2, h2]


def high(rng, b, pupil):
    """The lens box, up to 30 % larger, moved so that the pupil lies in the top 10-30 %
    of the engine's square (anywhere across it): big frames worn with the eye high in
    the lens, as real photos show and the composites rarely do."""
    return place_pupil(rng, b, pupil, u=(0.15, 0.85), v=(0.1, 0.3), scale=(1.0, 1.3))


def displaced(rng, b, pupils, iris, wh):
    W, H = wh
    for _ in range(30):
        ang = rng.uniform(0, 2 * math.pi)
        d = rng.uniform(1.0, 2.5) * max(b[2], b[3])
        nb = [b[0] + d * math.cos(ang), b[1] + d * math.sin(ang), b[2], b[3]]
        ib = int_box(nb)
        if not inside(wh, ib):
            continue
        sx, sy, side = engine_square(ib)
        if all(not (sx - 1.5 * iris < p[0] < sx + side + 1.5 * iris and sy - 1.5 * iris < p[1] < sy + side + 1.5 * iris)
               for p in pupils):
            return ib
    return None


def composite_cases(roots, seed, limit, split="test"):
    rng = np.random.default_rng(seed)
    hrng = np.random.default_rng(seed + 101)   # its own draws: the other cases stay as they were
    cases = []
    for root in roots:
        recs = [r for r in read_manifest(set_manifest(root), missing_ok=True)
                if r.get("split") == split and (split != "test" or is_test_person(r["person"]))]
        recs.sort(key=lambda r: r["id"])
        if limit:
            recs = recs[:limit]
        for r in recs:
            img = os.path.join(root, r["image"])
            if not os.path.exists(img):
                continue
            wh = (r["width"], r["height"])
            for e in range(2):
                base = dict(image=img, set=os.path.basename(root.rstrip("/")), id=r["id"], eye=e,
                            pupil=r["pupils"][e], mm_per_px=r["mm_per_px"], tint=r.get("tint"),
                            family=r.get("family"))
                seen = dict(visible=bool(r["pupil_visible"][e]))
                if not seen["visible"]:
                    # what hides it: the tint over the pupil, or else the glare on it
                    light = r.get("pupil_transmission", [1, 1])[e]
                    seen["hidden_by"] = "tint" if light <= HIDDEN_TRANSMISSION else "glare"
                tb = int_box(r["lens_boxes"][e])
                kinds = [("true", tb), ("jitter", int_box(jittered(rng, r["lens_boxes"][e])))]
                if seen["visible"]:
                    kinds.append(("high", int_box(high(hrng, r["lens_boxes"][e], r["pupils"][e]))))
                for kind, b in kinds:
                    if inside(wh, b):
                        cases.append(dict(base, kind="comp_" + kind, box=b, **seen))
                db = displaced(rng, r["lens_boxes"][e], r["pupils"], max(r["iris_radius_px"]), wh)
                if db is not None and e == 0:
                    cases.append(dict(base, kind="comp_displaced", box=db, visible=False))
    return cases


def face_cases(seed):
    rng = np.random.default_rng(seed + 1)
    hrng = np.random.default_rng(seed + 102)
    cases = []
    for f in load_annotated_faces():
        if not is_test_person(f["person"]) or f["corners"] is None:
            continue
        img = os.path.join(paths.FACES, f["image"])
        wh = (f["width"], f["height"])
        for e in range(2):
            b = eye_lens_box(f["corners"][e])
            base = dict(image=img, set="faces", id=f["image"], eye=e, pupil=f["pupils"][e], ipd=f["ipd"])
            for kind, bb in (("true", int_box(b)), ("jitter", int_box(jittered(rng, b))),
                             ("high", int_box(high(hrng, b, f["pupils"][e])))):
                if inside(wh, bb):
                    cases.append(dict(base, kind="face_" + kind, box=bb, visible=True))
            db = displaced(rng, b, f["pupils"], max(f["iris_r"]), wh)
            if db is not None:
                cases.append(dict(base, kind="face_displaced", box=db, visible=False))
    return cases


# ---------------------------------------------------------------- squeezed photos
def _narrow(job):
    src, dst, k = job
    img = cv2.imread(src, cv2.IMREAD_COLOR)
    w = max(1, int(round(img.shape[1] / k)))
    cv2.imwrite(dst, cv2.resize(img, (w, img.shape[0]), interpolation=cv2.INTER_AREA),
                [cv2.IMWRITE_JPEG_QUALITY, 95])
    return w, img.shape[0]


def squeeze_cases(cases, k, folder, jobs=4):
    """The cases on photos narrowed k times, written into folder. Returns the
    cases kept (those whose engine square still lies inside the narrowed
    photo) and, for each, the same record with the image and box of the
    narrowed photo; the pupil and the original box stay as they were."""
    from multiprocessing import Pool
    paths = {}
    for c in cases:
        if c["image"] not in paths:
            paths[c["image"]] = os.path.join(folder, "%06d.jpg" % len(paths))
    with Pool(jobs) as pool:
        sizes = dict(zip(paths, pool.map(_narrow, [(src, dst, k) for src, dst in paths.items()], chunksize=8)))
    kept, out = [], []
    for c in cases:
        x, y, w, h = c["box"]
        x0, x1 = int(round(x / k)), int(round((x + w) / k))
        box = [x0, y, max(1, x1 - x0), h]
        sx, sy, side = engine_square(box)
        W, H = sizes[c["image"]]
        if sx >= 0 and sy >= 0 and sx + side <= W and sy + side <= H:
            kept.append(c)
            out.append(dict(c, image=paths[c["image"]], box=box))
    return kept, out


def widen_results(res, k):
    return [dict(r, x=r["x"] * k) for r in res]


# ---------------------------------------------------------------- backends
def run_probe(probe, model, cases):
    """The library's pupil for each case: dicts with ok, x, y, score and square."""
    return [dict(ok=bool(o["ok"]), x=float(o["x"]), y=float(o["y"]), score=float(o["score"]), square=o["square"])
            for o in optisal_probe.locate(probe, model, cases)]


def run_python(model, cases, batch=32):
    from .export import run_ort
    res = [None] * len(cases)
    order = sorted(range(len(cases)), key=lambda i: cases[i]["image"])
    cache = {}
    for k in range(0, len(order), batch):
        idx = order[k:k + batch]
        inputs, meta = [], []
        for i in idx:
            c = cases[i]
            if c["image"] not in cache:
                cache.clear()
                cache[c["image"]] = cv2.imread(c["image"], cv2.IMREAD_COLOR)
            img = cache[c["image"]]
            sx, sy, side = engine_square(c["box"])
            crop = img[sy:sy + side, sx:sx + side].copy()
            im512, left, top, sq = resize_input(crop)
            inputs.append(normalise(im512))
            meta.append((sx, sy, sq, left, top, crop.shape[1], crop.shape[0]))
        o1, o2, _ = run_ort(model, np.stack(inputs))
        for j, i in enumerate(idx):
            sx, sy, sq, left, top, cw, ch = meta[j]
            x, y, s = decode(o1[j], o2[j], sq, left, top, cw, ch)
            res[i] = dict(ok=True, x=sx + x, y=sy + y, score=s, square=[sx, sy, sq])
    return res


# ---------------------------------------------------------------- figures
def figures(cases, res):
    out = {}
    kinds = sorted(set(c["kind"] for c in cases))
    for kind in kinds:
        sel = [(c, r) for c, r in zip(cases, res) if c["kind"] == kind]
        vis = [(c, r) for c, r in sel if c["visible"]]
        hid = [(c, r) for c, r in sel if not c["visible"]]
        f = dict(n=len(sel))
        if vis:
            err_px = np.array([math.hypot(r["x"] - c["pupil"][0], r["y"] - c["pupil"][1]) for c, r in vis])
            refused = np.array([not (r["ok"] and r["score"] > 0) for c, r in vis])
            f["visible"] = len(vis)
            f["refused"] = float(refused.mean())
            if kind.startswith("comp"):
                mm = err_px * np.array([c["mm_per_px"] for c, _ in vis])
                acc = mm[~refused] if (~refused).any() else mm
                f.update(err_mm_p50=float(np.median(acc)), err_mm_p95=float(np.percentile(acc, 95)),
                         err_mm_mean=float(acc.mean()), within_0p5mm=float((acc <= 0.5).mean()),
                         within_0p3mm=float((acc <= 0.3).mean()),
                         err_px_p50=float(np.median(err_px[~refused])) if (~refused).any() else None)
            else:
                fr = err_px / np.array([c["ipd"] for c, _ in vis])
                acc = fr[~refused] if (~refused).any() else fr
                f.update(err_ipd_p50=float(np.median(acc)), err_ipd_p95=float(np.percentile(acc, 95)),
                         within_0p025=float((acc <= 0.025).mean()), within_0p05=float((acc <= 0.05).mean()),
                         all_within_0p025=float((fr <= 0.025).mean()), all_within_0p05=float((fr <= 0.05).mean()))
        if hid:
            f["hidden"] = len(hid)
            f["accepted"] = float(np.mean([r["ok"] and r["score"] > 0 for _, r in hid]))
            for cause in sorted(set(c.get("hidden_by", "") for c, _ in hid) - {""}):
                part = [(c, r) for c, r in hid if c.get("hidden_by") == cause]
                took = [(c, r) for c, r in part if r["ok"] and r["score"] > 0]
                f["hidden_by_" + cause] = len(part)
                f["accepted_by_" + cause] = len(took) / len(part)
                if took and "mm_per_px" in took[0][0]:
                    # how far off the accepted hidden pupils are
                    f["accepted_err_mm_p50_" + cause] = float(np.median(
                        [math.hypot(r["x"] - c["pupil"][0], r["y"] - c["pupil"][1]) * c["mm_per_px"] for c, r in took]))
        out[kind] = f
    # all composite crops without a visible pupil together
    hid = [(c, r) for c, r in zip(cases, res) if c["kind"].startswith("comp") and not c["visible"]]
    if hid:
        out["comp_no_pupil_accepted"] = float(np.mean([r["ok"] and r["score"] > 0 for _, r in hid]))
        out["comp_no_pupil_n"] = len(hid)
    return out


def contact_sheet(cases, res, path, tile=120, cols=14):
    sel = [(c, r) for c, r in zip(cases, res) if c["kind"] == "face_true"]
    tiles = []
    for c, r in sel:
        img = cv2.imread(c["image"], cv2.IMREAD_COLOR)
        sx, sy, side = engine_square(c["box"])
        crop = img[sy:sy + side, sx:sx + side]
        t = cv2.resize(crop, (tile, tile), interpolation=cv2.INTER_AREA)
        k = tile / side
        gx, gy = (c["pupil"][0] - sx) * k, (c["pupil"][1] - sy) * k
        px, py = (r["x"] - sx) * k, (r["y"] - sy) * k
        cv2.drawMarker(t, (int(round(gx)), int(round(gy))), (0, 255, 0), cv2.MARKER_CROSS, 10, 1)
        col = (0, 0, 255) if r["score"] > 0 else (255, 0, 255)
        cv2.circle(t, (int(round(px)), int(round(py))), 3, col, 1, cv2.LINE_AA)
        e = math.hypot(r["x"] - c["pupil"][0], r["y"] - c["pupil"][1]) / c["ipd"]
        cv2.putText(t, "%.3f" % e, (3, tile - 5), cv2.FONT_HERSHEY_SIMPLEX, 0.4, (255, 255, 255), 1, cv2.LINE_AA)
        tiles.append(t)
    if not tiles:
        return
    while len(tiles) % cols:
        tiles.append(np.zeros_like(tiles[0]))
    sheet = np.vstack([np.hstack(tiles[i:i + cols]) for i in range(0, len(tiles), cols)])
    cv2.imwrite(path, sheet, [cv2.IMWRITE_JPEG_QUALITY, 80])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--model", default=os.path.join(paths.MODELS, "eyeball.onnx"))
    ap.add_argument("--backend", choices=("probe", "python"), default="probe")
    ap.add_argument("--probe", default=optisal_probe.DEFAULT)
    ap.add_argument("--sets", default=paths.composite_set("dev") + "," + paths.composite_set("main"))
    ap.add_argument("--limit", type=int, default=0, help="at most this many test composites per set")
    ap.add_argument("--split", choices=("test", "val"), default="test",
                    help="composites of this split; the held-out faces only with test [test]")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--squeeze", type=float, default=1.0,
                    help="narrow every composite photo this many times first "
                         "(1: not at all; above 1 the faces are left out)")
    # the sheet shows crops of the face set: it stays outside the repo
    ap.add_argument("--sheet", default=os.path.join(paths.PUPIL_CACHE, "eval_sheet.jpg"))
    ap.add_argument("--json", default=os.path.join(paths.PUPIL_CACHE, "eval_library.json"))
    args = ap.parse_args()

    if args.squeeze < 1.0:
        ap.error("--squeeze must be at least 1")
    cases = composite_cases([s for s in args.sets.split(",") if s], args.seed, args.limit, args.split)
    if args.split == "test" and args.squeeze == 1.0:
        cases += face_cases(args.seed)
    run = cases
    with tempfile.TemporaryDirectory() as tmp:
        if args.squeeze > 1.0:
            n = len(cases)
            cases, run = squeeze_cases(cases, args.squeeze, tmp)
            print("squeezed %.2f times: %d of %d boxes still inside the photo" % (args.squeeze, len(cases), n),
                  file=sys.stderr)
        if args.backend == "probe":
            res = run_probe(args.probe, args.model, run)
        else:
            res = run_python(args.model, run)
    if args.squeeze > 1.0:
        res = widen_results(res, args.squeeze)
    fig = figures(cases, res)
    fig["squeeze"] = args.squeeze
    fig["backend"] = args.backend
    fig["model"] = args.model
    print(json.dumps(fig, indent=1))
    with open(args.json, "w") as f:
        json.dump(dict(figures=fig, cases=[dict(c, **r) for c, r in zip(cases, res)]), f)
    if args.sheet:
        contact_sheet(cases, res, args.sheet)


if __name__ == "__main__":
    main()
