"""Frames rendered front-on from the CC BY 3D models (sprites made by training/optisal_train/render3d).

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

from .. import paths

SPRITE_DIR = paths.SPRITES_3D
MORE_SPRITE_DIR = paths.SPRITES_3D_MORE


def sprite_dirs(real=False):
    """The sprite folders a set draws from: the realistic composites use both batches
    of models, the studio composites only the first (so their sets stay as they were)."""
    return (SPRITE_DIR, MORE_SPRITE_DIR) if real else (SPRITE_DIR,)


def _ready(folder, require_done):
    return os.path.isdir(folder) and (os.path.exists(os.path.join(folder, "DONE")) or not require_done)


def available(require_done=True, dirs=None):
    return any(_ready(d, require_done) for d in (dirs or sprite_dirs()))


def load_pool(require_done=True, dirs=None):
    """Every sprite of the folders in dirs (default: the first batch), in folder order and
    by name within a folder; a folder without DONE is skipped unless require_done is off,
    and a name already loaded from an earlier folder is not loaded again. pick() draws
    the models of the pool evenly."""
    pool, seen = [], set()
    for folder in (dirs or sprite_dirs()):
        if _ready(folder, require_done):
            pool += [sp for sp in _load_folder(folder) if sp["name"] not in seen]
            seen.update(sp["name"] for sp in pool)
    return pool


def _load_folder(folder):
    pool = []
    for js in sorted(glob.glob(os.path.join(folder, "glasses-*.json"))):
        name = os.path.basename(js)[:-5]
        png = os.path.join(folder, name + ".png")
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
        sp = dict(name=name, img=img, meta=meta, outlines=outl,
                  sunglasses=bool(meta.get("sunglasses", False)), credit=meta.get("credit", ""))
        sp["open_edges"] = open_edges(img[..., 3], outl, float(meta.get("px_per_mm", 10.0)))
        share = np.mean(np.concatenate([m for _, m in sp["open_edges"]]))
        sp["rim"] = "half" if share > 0.15 else meta.get("rim", "full")
        pool.append(sp)
    return pool


def open_edges(alpha, outlines, ppmm):
    """Per lens, a dense outline and which of its points have no rim next to them
    (the lower edge of a half-rim model): there the bare lens edge is drawn."""
    out = []
    h, w = alpha.shape
    for o in outlines:
        d = _densify(o, 256)
        c = d.mean(0)
        n = (d - c) / (np.linalg.norm(d - c, axis=1, keepdims=True) + 1e-9)
        best = np.zeros(len(d))
        for off in (0.3, 0.8, 1.5):
            q = np.round(d + n * off * ppmm).astype(int)
            q[:, 0] = np.clip(q[:, 0], 0, w - 1)
            q[:, 1] = np.clip(q[:, 1], 0, h - 1)
            best = np.maximum(best, alpha[q[:, 1], q[:, 0]] / 255.0)
        bare = best < 0.5
        # ignore isolated gaps (pads, hinges) shorter than 4 % of the outline
        k = max(3, len(d) // 25)
        run = np.convolve(np.r_[bare[-k:], bare, bare[:k]].astype(float), np.ones(k) / k, "same")[k:-k]
        out.append((d, run > 0.99))
    return out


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
    a_native = wpx / float(sp["meta"].get("px_per_mm", 1.0))
    a_lo = int(max(44, math.floor(a_native * 0.9)))
    a_hi = int(min(60, math.ceil(a_native * 1.1)))
    for _ in range(50):
        A = int(rng.integers(a_lo, max(a_hi, a_lo) + 1))
        sx = A / wpx
        bridge = gap * sx
        B = int(round(hpx * sx))
        if 26 <= B <= 50 and 10.0 <= bridge <= 26.0:
            break
    return A, B, float(bridge)


def _level(sp, factor):
    """Premultiplied float sprite shrunk by 2**-factor (cached)."""
    cache = sp.setdefault("_levels", {})
    if factor not in cache:
        img = sp["img"].astype(np.float32) / 255.0
        a = img[..., 3:4]
        pm = np.concatenate([img[..., :3] * a, a], 2)
        f = 2 ** factor
        if factor:
            pm = cv2.resize(pm, (max(int(round(pm.shape[1] / f)), 8), max(int(round(pm.shape[0] / f)), 8)),
                            interpolation=cv2.INTER_AREA)
        if sp.get("open_edges") is not None and any(m.any() for _, m in sp["open_edges"]):
            pm = _draw_lens_edges(pm, sp, f)
        cache[factor] = pm
    return cache[factor]


def _draw_lens_edges(pm, sp, f):
    """Thin bevel highlight and a faint darker line along the bare lens edges."""
    ppmm = float(sp["meta"].get("px_per_mm", 10.0)) / f
    h, w = pm.shape[:2]
    for width_mm, inset_mm, alpha, col in ((0.4, 0.0, 0.3, 0.95), (0.5, 0.55, 0.12, 0.2)):
        layer = np.zeros((h, w), np.uint8)
        for d, bare in sp["open_edges"]:
            c = d.mean(0)
            n = (d - c) / (np.linalg.norm(d - c, axis=1, keepdims=True) + 1e-9)
            q = (d - n * inset_mm * sp["meta"].get("px_per_mm", 10.0) + 0.5) / f - 0.5
            idx = np.nonzero(bare)[0]
            if len(idx) == 0:
                continue
            # split into consecutive runs
            runs = np.split(idx, np.nonzero(np.diff(idx) > 1)[0] + 1)
            for r in runs:
                pts = np.round(q[r] * 16).astype(np.int32)
                cv2.polylines(layer, [pts], False, 255, max(1, int(round(width_mm * ppmm))), cv2.LINE_AA, 4)
        a = layer.astype(np.float32)[..., None] / 255.0 * alpha
        pm = pm * (1 - a) + np.concatenate([np.full((h, w, 3), col, np.float32), np.ones((h, w, 1), np.float32)],
                                           2) * a
    return pm


def prepare(sp, A, B, bridge, rng, ppmm_out=None):
    """Sprite dict in the shape render_frame.render_procedural returns.  The
    outlines are scaled with the sprite (x by A over the mean lens width, y by
    B over the mean lens height), so the truth boxes are exactly their boxes."""
    (mn0, mx0), (mn1, mx1) = _boxes_px(sp["outlines"])
    wpx = ((mx0 - mn0)[0] + (mx1 - mn1)[0]) / 2
    hpx = ((mx0 - mn0)[1] + (mx1 - mn1)[1]) / 2
    sx, sy = A / wpx, B / hpx
    xc = (mx0[0] + mn1[0]) / 2
    yc = (mn0[1] + mx0[1] + mn1[1] + mx1[1]) / 4
    # pick a shrunk copy with about two sprite pixels per photo pixel
    factor = 0
    if ppmm_out:
        while factor < 4 and (1.0 / max(sx, sy)) / 2 ** (factor + 1) >= 2.0 * ppmm_out:
            factor += 1
    pm = _level(sp, factor)
    fx = sp["img"].shape[1] / pm.shape[1]
    fy = sp["img"].shape[0] / pm.shape[0]
    # level pixel centre (c, r) sits at full-size pixel ((c + 0.5) * fx - 0.5, (r + 0.5) * fy - 0.5)
    S2F = np.array([[sx * fx, 0, (0.5 * fx - 0.5 - xc) * sx], [0, sy * fy, (0.5 * fy - 0.5 - yc) * sy]])
    outl = [np.stack([(o[:, 0] - xc) * sx, (o[:, 1] - yc) * sy], 1) for o in sp["outlines"]]
    dense = [_densify(o, 512) for o in outl]
    boxes = []
    for o in dense:
        mn, mx = o.min(0), o.max(0)
        boxes.append([float(mn[0]), float(mn[1]), float(mx[0] - mn[0]), float(mx[1] - mn[1])])
    rgb = pm[..., :3]
    a = pm[..., 3]
    finish = "model"
    if rng.random() < 0.45:
        # recolour: keeps the rendered shading, changes the hue and brightness
        col = rng.uniform(0.15, 1.0, 3).astype(np.float32)
        solid = a > 0.5
        if np.any(solid) and np.mean(rgb[solid]) < 0.2:
            col = col * 3.0       # lift very dark models
        rgb = np.clip(rgb * col, 0, a[..., None])
        finish = "model_recoloured"
    meta = sp["meta"]
    return dict(rgb=rgb, a=a, R=1.0 / (min(sx, sy) * max(fx, fy)), S2F=S2F, outlines=dense, boxes=boxes,
                family="3d:" + sp["name"], rim=sp.get("rim", meta.get("rim", "full")),
                material=meta.get("material", "3d_model"),
                finish=finish, sunglasses=sp["sunglasses"], temples=temple_ends(rgb, a, S2F))


def temple_ends(rgb, a, S2F):
    """Where the temples leave the front (the outermost opaque columns of the
    sprite, in frame mm), their height and colour: the 3D temples of the realistic
    composites start there."""
    cols = np.nonzero((a > 0.5).any(0))[0]
    if len(cols) < 4:
        return None
    span = cols[-1] - cols[0]
    hinges, heights, colours = [], [], []
    for lo, hi in ((cols[0], cols[0] + 0.03 * span), (cols[-1] - 0.03 * span, cols[-1])):
        sub = a[:, int(lo):int(hi) + 1] > 0.5
        rows, cc = np.nonzero(sub)
        if len(rows) == 0:
            return None
        c = np.array([cc.mean() + int(lo), rows.mean(), 1.0])
        hinges.append([float(v) for v in S2F @ c])
        heights.append((rows.max() - rows.min() + 1) * abs(S2F[1, 1]))
        px = rgb[:, int(lo):int(hi) + 1][sub] / np.maximum(a[:, int(lo):int(hi) + 1][sub][:, None], 1e-3)
        colours.append(np.median(px, 0))
    return dict(hinges=hinges, height_mm=float(np.clip(0.6 * np.mean(heights), 1.2, 6.0)),
                width_mm=1.6, colour=[float(v) for v in np.clip(np.mean(colours, 0) * 0.8, 0, 1)])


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
