"""Frames rendered front-on from the CC BY 3D models (sprites made by training/render3d).

Each sprite comes as glasses-XX.png (RGBA, straight alpha), glasses-XX_lens.png
and glasses-XX.json (px_per_mm, lens_outlines in sprite pixels, native A/B/bridge,
sunglasses flag, credit).  A sprite is rescaled, slightly non-uniformly, so that
its mean lens width is a sampled whole A and its mean lens height a whole B; the
truth boxes are the bounding boxes of the rescaled outlines.
"""
import glob
import json
import math
import os

import cv2
import numpy as np

SPRITE_DIR = os.environ.get("KIVO_SPRITES3D", "/work/cache/frames3d")


def available(require_done=True):
    if not os.path.isdir(SPRITE_DIR):
        return False
    return os.path.exists(os.path.join(SPRITE_DIR, "DONE")) or not require_done


def load_pool(require_done=True):
    pool = []
    if not available(require_done):
        return pool
    for js in sorted(glob.glob(os.path.join(SPRITE_DIR, "glasses-*.json"))):
        name = os.path.basename(js)[:-5]
        png = os.path.join(SPRITE_DIR, name + ".png")
        if not os.path.exists(png):
            continue
        with open(js) as f:
            meta = json.load(f)
        img = cv2.imread(png, cv2.IMREAD_UNCHANGED)
        if img is None or img.ndim != 3 or img.shape[2] != 4:
            continue
        outl = [np.asarray(o, np.float64) for o in meta["lens_outlines"]]
        if len(outl) != 2 or min(len(o) for o in outl) < 8:
            continue
        if outl[0][:, 0].mean() > outl[1][:, 0].mean():
            outl = outl[::-1]
        pool.append(dict(name=name, img=img, meta=meta, outlines=outl,
                         sunglasses=bool(meta.get("sunglasses", False)), credit=meta.get("credit", "")))
    return pool


def pick(pool, rng, family=None):
    if family and family.startswith("3d:"):
        for sp in pool:
            if sp["name"] == family[3:]:
                return sp
    return pool[int(rng.integers(len(pool)))]


def _boxes_px(outl):
    out = []
    for o in outl:
        mn, mx = o.min(0), o.max(0)
        out.append((mn, mx))
    return out


def sample_size(sp, rng):
    """Whole-mm A and B near the model's own proportions, and the bridge they imply."""
    (mn0, mx0), (mn1, mx1) = _boxes_px(sp["outlines"])
    wpx = ((mx0 - mn0)[0] + (mx1 - mn1)[0]) / 2
    hpx = ((mx0 - mn0)[1] + (mx1 - mn1)[1]) / 2
    gap = mn1[0] - mx0[0]
    for _ in range(50):
        A = int(rng.integers(46, 61))
        sx = A / wpx
        bridge = gap * sx
        B = int(round(hpx * sx))
        if 26 <= B <= 50 and 12.0 <= bridge <= 26.0:
            break
    sp["_scale"] = (A / wpx, B / hpx)
    return A, B, float(round(bridge, 3))


def prepare(sp, A, B, bridge, rng):
    """Sprite dict in the shape render_frame.render_procedural returns."""
    (mn0, mx0), (mn1, mx1) = _boxes_px(sp["outlines"])
    wpx = ((mx0 - mn0)[0] + (mx1 - mn1)[0]) / 2
    hpx = ((mx0 - mn0)[1] + (mx1 - mn1)[1]) / 2
    sx, sy = A / wpx, B / hpx
    xc = (mx0[0] + mn1[0]) / 2
    yc = (mn0[1] + mx0[1] + mn1[1] + mx1[1]) / 4
    S2F = np.array([[sx, 0, -xc * sx], [0, sy, -yc * sy]])
    outl = [np.stack([(o[:, 0] - xc) * sx, (o[:, 1] - yc) * sy], 1) for o in sp["outlines"]]
    dense = [_densify(o, 512) for o in outl]
    boxes = []
    for o in dense:
        mn, mx = o.min(0), o.max(0)
        boxes.append([float(mn[0]), float(mn[1]), float(mx[0] - mn[0]), float(mx[1] - mn[1])])
    img = sp["img"].astype(np.float32) / 255.0
    a = img[..., 3]
    rgb = img[..., :3] * a[..., None]
    return dict(rgb=rgb, a=a, R=1.0 / min(sx, sy), S2F=S2F, outlines=dense, boxes=boxes,
                family="3d:" + sp["name"], rim="full", material="3d_model", finish="textured",
                sunglasses=sp["sunglasses"])


def _densify(o, n):
    closed = np.vstack([o, o[:1]])
    seg = np.hypot(*np.diff(closed, axis=0).T)
    cum = np.concatenate([[0], np.cumsum(seg)])
    u = np.linspace(0, cum[-1], n, endpoint=False)
    pts = np.stack([np.interp(u, cum, closed[:, 0]), np.interp(u, cum, closed[:, 1])], 1)
    # keep the original vertices' extremes so the box is the outline's own box
    for k in range(2):
        for j in (np.argmin(o[:, k]), np.argmax(o[:, k])):
            i = int(np.argmin(np.hypot(*(pts - o[j]).T)))
            pts[i] = o[j]
    return pts
