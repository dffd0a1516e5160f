"""One composite: a face photo placed on a new canvas, a frame fitted to its
pupils, lens optics and photo effects, and the exact ground truth."""
import math
import os

import cv2
import numpy as np

from . import camera
from . import faces
from . import pose as posing
from . import render_frame
from . import shapes
from . import sprites3d
from . import turn as turning
from .optics import (AR_HUES, HIDDEN_LIGHT, SUNGLASS_LENSES, TINTS, coating_colours, glare_map,  # noqa: F401
                    lens_masks, light_reflections, power_magnification, power_rings, sample_powers, sample_tint)

FAMILY_WEIGHTS = {f: shapes.FAMILY_PARAMS[f][0] for f in shapes.FAMILIES}
# the realistic composites: frames in the proportions real wearers have them (thin
# metal, rimless and half-rim frames are the most common in real portraits)
REAL_FAMILY_WEIGHTS = {"rectangular": 1.3, "rounded_rect": 1.7, "oval": 1.3, "round": 0.5, "panto": 0.7,
                       "cat_eye": 0.3, "aviator": 0.4, "browline": 0.6, "half_rim": 1.7, "rimless": 1.9}
SMALL = 1e-9


# ----------------------------------------------------------------------------- sampling

def sample_photo_size(rng):
    u = rng.random()
    if u < 0.8:
        long_side = rng.uniform(640, 2000)
    elif u < 0.95:
        long_side = rng.uniform(2000, 3000)
    else:
        long_side = rng.uniform(3000, 4000)
    aspect = rng.choice([4 / 3, 3 / 2, 16 / 9, 1.0, 5 / 4], p=[0.5, 0.15, 0.15, 0.1, 0.1])
    short = max(480, long_side / aspect)
    long_side = max(long_side, short)
    if rng.random() < 0.55:
        return int(round(long_side)), int(round(short))      # landscape W, H
    return int(round(short)), int(round(long_side))


def sample_roll(rng):
    if rng.random() < 0.34:
        return rng.uniform(-1.0, 1.0)
    return float(rng.choice([-1, 1]) * rng.uniform(1.0, 15.0))


def sample_lens_size(rng, family):
    _, (r0, r1), (a0, a1) = shapes.FAMILY_PARAMS[family]
    for _ in range(100):
        A = int(rng.integers(a0, a1 + 1))
        B = int(round(A * rng.uniform(r0, r1)))
        if 26 <= B <= 48:
            return A, B
    return A, int(np.clip(B, 26, 48))


def sample_fit(rng, A, B, bridge, heights=(0.47, 0.68)):
    """Wearer PD and fitting in frame mm.  Returns pupils (frame mm) and truth.
    heights: the range of fitting heights as shares of B (the realistic composites
    reach higher in the lens, as big frames are worn)."""
    frame_pd = A + bridge
    for _ in range(200):
        pd = float(np.clip(rng.normal(63.0, 3.6), 54.0, 74.0))
        if pd <= frame_pd - 1.0:
            break
    else:
        pd = frame_pd - rng.uniform(1.0, 4.0)
    dh = float(np.clip(rng.normal(0, 0.6), -1.5, 1.5))        # left height - right height
    pdx = math.sqrt(pd * pd - dh * dh)
    left_mono = pdx / 2 + float(np.clip(rng.normal(0, 0.7), -1.8, 1.8))
    right_geo = pdx - left_mono
    frac = rng.uniform(*heights)
    hl = B * frac + dh / 2
    hr = B * frac - dh / 2
    hi = max(0.70, heights[1] + 0.02)
    hl = float(np.clip(hl, 0.45 * B, hi * B))
    hr = float(np.clip(hr, 0.45 * B, hi * B))
    pupils = np.array([[-left_mono, B / 2 - hl], [right_geo, B / 2 - hr]])
    pd_true = float(np.hypot(*(pupils[1] - pupils[0])))
    truth = {"pd": pd_true, "left_mono_pd": float(left_mono), "right_mono_pd": pd_true - float(left_mono),
             "right_mono_pd_geometric": float(right_geo), "left_height": hl, "right_height": hr}
    return pupils, truth


# ----------------------------------------------------------------------------- geometry helpers

def truth_from_geometry(pupils_mm, boxes):
    """Measurements in the frame's own level coordinates (mm, y down).
    boxes: image-left and image-right [x, y, w, h] lens boxes."""
    (pl, pr) = np.asarray(pupils_mm, float)
    bl, br = boxes
    centre = ((bl[0] + bl[2]) + br[0]) / 2.0
    pd = float(np.hypot(*(pr - pl)))
    left_mono = float(centre - pl[0])
    return {"pd": pd, "left_mono_pd": left_mono, "right_mono_pd": pd - left_mono,
            "right_mono_pd_geometric": float(pr[0] - centre),
            "left_height": float(bl[1] + bl[3] - pl[1]), "right_height": float(br[1] + br[3] - pr[1])}


def src_mid_y(p):
    return float(np.mean(np.asarray(p)[:, 1]))


def similarity_from_pairs(P, Q):
    """2x3 similarity mapping points P[0], P[1] onto Q[0], Q[1]."""
    p0, p1 = complex(*P[0]), complex(*P[1])
    q0, q1 = complex(*Q[0]), complex(*Q[1])
    a = (q1 - q0) / (p1 - p0)
    c = q0 - a * p0
    return np.array([[a.real, -a.imag, c.real], [a.imag, a.real, c.imag]])


def apply(M, pts):
    pts = np.asarray(pts, np.float64)
    return pts @ M[:, :2].T + M[:, 2]


def compose_affine(M2, M1):
    """M2 after M1."""
    A = np.vstack([M1, [0, 0, 1]])
    B = np.vstack([M2, [0, 0, 1]])
    return (B @ A)[:2]


# ----------------------------------------------------------------------------- background

_MASK_CACHE = {}


def mask_path(face_image):
    return os.path.join(faces.CACHE_DIR, "masks3", face_image.replace("/", "_") + ".png")


def person_mask(img, face_image, pupils):
    """Soft matte of the person against the plain studio backdrop (GrabCut at a
    quarter of the resolution, seeded from the annotated pupils), cached on disk."""
    key = face_image
    if key in _MASK_CACHE:
        return _MASK_CACHE[key]
    path = mask_path(face_image)
    if os.path.exists(path):
        m = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
        if m is not None and m.shape == img.shape[:2]:
            _MASK_CACHE[key] = m
            return m
    f = 0.25
    sm = cv2.resize(img, None, fx=f, fy=f, interpolation=cv2.INTER_AREA)
    h, w = sm.shape[:2]
    p = np.asarray(pupils, np.float64) * f
    ipd = float(np.hypot(*(p[1] - p[0])))
    c = p.mean(0)
    mask = np.full((h, w), cv2.GC_PR_BGD, np.uint8)
    cv2.ellipse(mask, (int(c[0]), int(c[1] - 0.3 * ipd)), (int(1.5 * ipd), int(2.3 * ipd)), 0, 0, 360,
                cv2.GC_PR_FGD, -1)
    cv2.rectangle(mask, (int(c[0] - 2.2 * ipd), int(c[1] + 2.2 * ipd)), (int(c[0] + 2.2 * ipd), h),
                  cv2.GC_PR_FGD, -1)
    cv2.ellipse(mask, (int(c[0]), int(c[1] + 0.4 * ipd)), (int(0.9 * ipd), int(1.4 * ipd)), 0, 0, 360,
                cv2.GC_FGD, -1)
    yb = int(c[1] + 1.5 * ipd)
    mask[:3, :] = cv2.GC_BGD
    mask[:yb, :3] = cv2.GC_BGD
    mask[:yb, -3:] = cv2.GC_BGD
    bgd = np.zeros((1, 65), np.float64)
    fgd = np.zeros((1, 65), np.float64)
    cv2.setRNGSeed(1)
    cv2.grabCut(sm, mask, None, bgd, fgd, 4, cv2.GC_INIT_WITH_MASK)
    fg = ((mask == cv2.GC_FGD) | (mask == cv2.GC_PR_FGD)).astype(np.float32)
    fg = cv2.GaussianBlur(fg, (0, 0), 0.8)
    m = cv2.resize(fg * 255, (img.shape[1], img.shape[0]), interpolation=cv2.INTER_LINEAR)
    m = np.clip(m, 0, 255).astype(np.uint8)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".%d.tmp.png" % os.getpid()
    cv2.imwrite(tmp, m)
    os.replace(tmp, path)
    _MASK_CACHE[key] = m
    return m


def make_background(rng, W, H, ref_colour, studio=False):
    """A plausible backdrop: colour fields, gradients, blurred 'rooms', textures."""
    kind = rng.choice(["plain", "gradient", "room", "texture", "bokeh"], p=[0.2, 0.25, 0.25, 0.15, 0.15])
    if studio:   # a studio backdrop like the original one, with a gentle gradient
        g = np.linspace(0, 1, 16, dtype=np.float32)[:, None, None]
        c0 = np.array(ref_colour, np.float32) / 255.0
        c1 = np.clip(c0 * rng.uniform(0.7, 1.1), 0, 1)
        img = c0 * (1 - g) + c1 * g
        return cv2.resize(np.repeat(img, 4, 1), (W, H), interpolation=cv2.INTER_LINEAR)
    sw, sh = max(W // 8, 8), max(H // 8, 8)
    base = np.clip(np.array(ref_colour, np.float32) / 255.0 * rng.uniform(0.5, 1.2) +
                   rng.normal(0, 0.15, 3), 0.03, 0.97) if rng.random() < 0.4 else \
        rng.uniform(0.08, 0.92, 3) * rng.uniform(0.5, 1.0) + rng.uniform(0, 0.3)
    base = np.clip(base, 0.02, 0.98).astype(np.float32)
    img = np.ones((sh, sw, 3), np.float32) * base
    yy, xx = np.mgrid[0:sh, 0:sw].astype(np.float32)
    if kind in ("gradient", "room", "bokeh"):
        ang = rng.uniform(0, 2 * math.pi)
        g = (np.cos(ang) * xx / sw + np.sin(ang) * yy / sh)
        g = (g - g.min()) / (g.max() - g.min() + SMALL)
        other = np.clip(base * rng.uniform(0.4, 1.4, 3), 0, 1)
        img = img * (1 - g[..., None]) + other * g[..., None]
    if kind == "room":
        for _ in range(int(rng.integers(3, 9))):
            x0, y0 = rng.uniform(-0.2, 1.0) * sw, rng.uniform(-0.2, 1.0) * sh
            w, h = rng.uniform(0.1, 0.7) * sw, rng.uniform(0.1, 0.8) * sh
            col = np.clip(rng.uniform(0.05, 1.0, 3) * rng.uniform(0.4, 1.1), 0, 1)
            cv2.rectangle(img, (int(x0), int(y0)), (int(x0 + w), int(y0 + h)), col.tolist(), -1)
        img = cv2.GaussianBlur(img, (0, 0), rng.uniform(1.5, 6.0))
    if kind == "texture":
        n = rng.standard_normal((sh, sw)).astype(np.float32)
        n = cv2.GaussianBlur(n, (0, 0), rng.uniform(0.7, 3.0))
        n = n / (n.std() + SMALL)
        img = img * (1 + rng.uniform(0.03, 0.12) * n[..., None])
    if kind == "bokeh":
        for _ in range(int(rng.integers(5, 25))):
            c = (int(rng.uniform(0, sw)), int(rng.uniform(0, sh)))
            r = int(rng.uniform(0.01, 0.06) * max(sw, sh)) + 1
            col = np.clip(rng.uniform(0.3, 1.0, 3), 0, 1)
            layer = np.zeros_like(img)
            cv2.circle(layer, c, r, col.tolist(), -1, cv2.LINE_AA)
            img = img + layer * rng.uniform(0.1, 0.4)
        img = cv2.GaussianBlur(img, (0, 0), rng.uniform(1.0, 3.0))
    img = cv2.resize(np.clip(img, 0, 1), (W, H), interpolation=cv2.INTER_LINEAR)
    return img


def portrait_backdrop(rng, W, H):
    """The backdrop of official portraits: a mottled blue-grey cloth, lighter behind
    the head, and on a third of them a flag hanging in folds at one side (stripes
    of red and white, or a plain colour, out of focus)."""
    sw, sh = max(W // 8, 8), max(H // 8, 8)
    blue = rng.uniform(0.5, 0.72)
    base = np.array([blue, blue * rng.uniform(0.8, 0.9), blue * rng.uniform(0.62, 0.8)], np.float32)
    mottle = cv2.GaussianBlur(rng.standard_normal((sh, sw)).astype(np.float32), (0, 0), rng.uniform(3.0, 9.0))
    mottle = mottle / (mottle.std() + SMALL)
    yy, xx = np.mgrid[0:sh, 0:sw].astype(np.float32)
    glow = np.exp(-(((xx - sw / 2) / (0.45 * sw)) ** 2 + ((yy - 0.4 * sh) / (0.6 * sh)) ** 2))
    img = base * (0.8 + rng.uniform(0.1, 0.3) * glow + rng.uniform(0.04, 0.1) * mottle)[..., None]
    if rng.random() < 0.33:
        side = rng.random() < 0.5
        x0, x1 = (0.0, rng.uniform(0.15, 0.3) * sw) if side else (rng.uniform(0.7, 0.85) * sw, float(sw))
        inside = ((xx >= x0) & (xx < x1)).astype(np.float32)
        folds = 0.65 + 0.35 * np.cos(2 * math.pi * (xx / (rng.uniform(0.05, 0.1) * sw)) + 0.3 * yy / sh)
        if rng.random() < 0.7:
            stripe = (np.floor((xx + rng.uniform(0.1, 0.5) * yy) / (rng.uniform(0.04, 0.07) * sw)) % 2)[..., None]
            cloth = stripe * np.array([0.85, 0.88, 0.9], np.float32) + (1 - stripe) * np.array([0.2, 0.15, 0.7],
                                                                                               np.float32)
        else:
            cloth = np.ones((sh, sw, 1), np.float32) * rng.uniform(0.1, 0.8, 3).astype(np.float32)
        cloth = cloth * folds[..., None]
        img = img * (1 - inside[..., None]) + cloth * inside[..., None]
        img = cv2.GaussianBlur(img, (0, 0), rng.uniform(1.0, 3.0))
    return cv2.resize(np.clip(img, 0, 1), (W, H), interpolation=cv2.INTER_LINEAR)


def key_light(rng, sc):
    """A portrait's soft key light (realistic composites, half of them): the face
    brighter on the side the light comes from and from above, darker towards the
    other side and the neck, as a smooth field over the photo."""
    if not (sc.real and rng.random() < 0.5):
        return
    W, H = sc.W, sc.H
    sw, sh = max(W // 16, 4), max(H // 16, 4)
    c = sc.p_out.mean(0) / 16.0
    half = 1.15 * float(np.hypot(*(sc.p_out[1] - sc.p_out[0]))) / 16.0    # half the face's width
    ang = math.radians(rng.uniform(-35, 35) + (0 if rng.random() < 0.5 else 180))
    yy, xx = np.mgrid[0:sh, 0:sw].astype(np.float32)
    across = np.clip(((xx - c[0]) * math.cos(ang) + (yy - c[1]) * math.sin(ang)) / half, -1.5, 1.5)
    down = np.clip((yy - c[1]) / (2.5 * half), -1.0, 1.0)
    gain = 1.0 + rng.uniform(0.06, 0.2) * across - rng.uniform(0.0, 0.12) * down
    field = cv2.resize(gain.astype(np.float32), (W, H), interpolation=cv2.INTER_LINEAR)
    sc.face = cv2.multiply(sc.face, cv2.merge([field, field, field]), dtype=cv2.CV_8U)


# ----------------------------------------------------------------------------- photo effects

def photo_effects(rng, img):
    """uint8 BGR photo -> uint8 with camera-like degradations (exposure, colour
    cast, vignetting, blur or sharpening, resampling, sensor noise)."""
    H, W = img.shape[:2]
    cv2.setRNGSeed(int(rng.integers(1 << 31)))
    gain = 2 ** rng.normal(0, 0.28)
    wb = np.clip(1 + rng.normal(0, 0.055, 3), 0.8, 1.2)
    gamma = rng.uniform(0.85, 1.18)
    x = np.arange(256, dtype=np.float64) / 255.0
    lut = np.stack([np.clip(np.clip(x * gain * wb[c], 0, 1) ** gamma * 255 + 0.5, 0, 255) for c in range(3)], 1)
    img = cv2.LUT(img, lut.astype(np.uint8).reshape(256, 1, 3))
    if rng.random() < 0.25:   # vignetting, computed small and enlarged
        sh, sw = 64, 64
        yy, xx = np.mgrid[0:sh, 0:sw].astype(np.float32)
        r2 = ((xx - sw / 2 + 0.5) / (sw / 2)) ** 2 + ((yy - sh / 2 + 0.5) / (sh / 2)) ** 2
        v = 1 - rng.uniform(0.05, 0.3) * np.clip(r2 / 2, 0, 1)
        v = cv2.resize(v, (W, H), interpolation=cv2.INTER_LINEAR)
        img = cv2.multiply(img, cv2.merge([v, v, v]), dtype=cv2.CV_8U)
    u = rng.random()
    res = max(W, H) / 1000.0
    if u < 0.35:
        img = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.3, 1.3) * max(res, 0.7))
    elif u < 0.45:
        L = int(rng.uniform(3, 9) * max(res, 0.7)) | 1
        k = np.zeros((L, L), np.float32)
        ang = rng.uniform(0, 180)
        c = L // 2
        dx, dy = math.cos(math.radians(ang)) * c, math.sin(math.radians(ang)) * c
        cv2.line(k, (int(c - dx), int(c - dy)), (int(c + dx), int(c + dy)), 1.0, 1)
        img = cv2.filter2D(img, -1, k / k.sum())
    elif u < 0.6:   # phone sharpening
        bl = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.8, 2.0))
        amt = rng.uniform(0.2, 0.8)
        img = cv2.addWeighted(img, 1 + amt, bl, -amt, 0)
    if rng.random() < 0.2:   # resampled from a lower-resolution capture
        f = rng.uniform(0.4, 0.8)
        small = cv2.resize(img, (max(int(W * f), 8), max(int(H * f), 8)), interpolation=cv2.INTER_AREA)
        img = cv2.resize(small, (W, H), interpolation=cv2.INTER_LINEAR)
    if rng.random() < 0.75:
        sigma = rng.uniform(0.5, 7.0)
        n = np.empty((H, W), np.int16)
        cv2.randn(n, 0, sigma)
        if rng.random() < 0.4:
            nc = np.empty((H, W, 3), np.int16)
            cv2.randn(nc, (0, 0, 0), (sigma * 0.5,) * 3)
            n3 = cv2.add(cv2.merge([n, n, n]), nc)
        else:
            n3 = cv2.merge([n, n, n])
        img = cv2.add(img.astype(np.int16), n3)
        img = np.clip(img, 0, 255).astype(np.uint8)
    return img


# ----------------------------------------------------------------------------- the steps of a composite

class Scene:
    """What the steps of one composite hand on to each other."""

    def __init__(self, **kw):
        self.__dict__.update(kw)


def read_source(source):
    img = cv2.imread(os.path.join(faces.FACES_DIR, source["face_image"]), cv2.IMREAD_COLOR)
    if img is None:
        raise IOError("cannot read " + source["face_image"])
    return img, np.array(source["pupils"], np.float64)


def choose_frame(rng, sc, sprite_pool, force, share3d):
    """Family and lens size: a 3D-model sprite (share3d of the time) or a procedural frame."""
    sc.use3d = sprite_pool is not None and len(sprite_pool) > 0 and \
        (force.get("family", "").startswith("3d:") or ("family" not in force and rng.random() < share3d))
    sc.sp = None
    if sc.use3d:
        sc.sp = sprites3d.pick(sprite_pool, rng, force.get("family"))
        sc.A, sc.B, sc.bridge = sprites3d.sample_size(sc.sp, rng)
        sc.family = "3d:" + sc.sp["name"]
    else:
        weights = REAL_FAMILY_WEIGHTS if sc.real else FAMILY_WEIGHTS
        fams = list(weights)
        sc.family = force.get("family") or rng.choice(fams, p=np.array([weights[f] for f in fams]) /
                                                      sum(weights.values()))
        sc.A, sc.B = sample_lens_size(rng, sc.family)
        sc.bridge = float(np.round(rng.uniform(14.0, 24.0) * 2) / 2)
    sc.pupils_mm, sc.truth = sample_fit(rng, sc.A, sc.B, sc.bridge,
                                        heights=(0.47, 0.78) if sc.real else (0.47, 0.68))


def layout_photo(rng, sc, source, force):
    """Photo size, head roll and the similarity M that puts the face photo on the canvas
    (its pupils at p_out)."""
    if sc.real:
        face_px = camera.sample_face_width(rng)
        W, H = force.get("size") or camera.sample_canvas(rng, face_px)
    else:
        W, H = force.get("size") or sample_photo_size(rng)
    roll = force.get("roll", sample_roll(rng))
    p_src, img_src, truth, A, B = sc.p_src, sc.img_src, sc.truth, sc.A, sc.B
    ipd_src = float(np.hypot(*(p_src[1] - p_src[0])))
    if sc.real:
        ipd_out = face_px / 2.3
    else:
        face_frac = rng.uniform(0.33, 0.9)
        ipd_out = face_frac * min(W, H) / 2.3
    frame_w_mm = 2 * A + sc.bridge + 20.0
    ipd_out = min(ipd_out, 0.9 * W * truth["pd"] / frame_w_mm, 5.0 * ipd_src)
    ipd_out = max(ipd_out, 55.0 if sc.real else 60.0)
    if "ipd_px" in force:
        ipd_out = force["ipd_px"]
    pm = sc.pupils_mm
    ang_frame_pupils = math.atan2(pm[1][1] - pm[0][1], pm[1][0] - pm[0][0])
    ang_src = math.atan2(p_src[1][1] - p_src[0][1], p_src[1][0] - p_src[0][0])
    phi = math.radians(roll) + ang_frame_pupils - ang_src
    s = ipd_out / ipd_src
    # frame extent relative to the pupil midpoint, in output px, to keep it inside the photo
    mm2px = ipd_out / truth["pd"]
    half_ext = np.array([frame_w_mm / 2 * abs(math.cos(math.radians(roll))) + B * abs(math.sin(math.radians(roll))),
                         frame_w_mm / 2 * abs(math.sin(math.radians(roll))) + B * 0.9]) * mm2px
    lo = half_ext + 4
    hi = np.array([W, H]) - half_ext - 4
    want = np.array([W * rng.uniform(0.36, 0.64), H * rng.uniform(0.30, 0.55)])
    mid = np.clip(want, lo, np.maximum(hi, lo))
    # prefer placements where the photo's lower edge (the shoulders) lies below
    # the canvas, so that little of the body has to be invented
    hs, ws = img_src.shape[:2]
    lowest = max(abs(math.sin(phi)) * ws / 2, 0) + math.cos(phi) * (hs - src_mid_y(p_src))
    gap = H - (mid[1] + s * lowest)
    if gap > 0:
        mid[1] = min(mid[1] + gap, max(hi[1], lo[1]))
    if "mid" in force:
        mid = np.array(force["mid"], float)
    c, sn = math.cos(phi) * s, math.sin(phi) * s
    Rm = np.array([[c, -sn], [sn, c]])
    t = mid - Rm @ p_src.mean(0)
    sc.M = np.hstack([Rm, t[:, None]])
    sc.p_out = apply(sc.M, p_src)
    sc.W, sc.H, sc.s, sc.mm2px, sc.mid = int(W), int(H), s, mm2px, mid


def place_face(rng, sc, source):
    """The face photo warped onto the canvas, its body continued below the photo's
    edge, on its studio backdrop or cut out onto a new one."""
    img_src, M, s, W, H = sc.img_src, sc.M, sc.s, sc.W, sc.H
    ext_bottom = img_src.shape[0]
    tail = img_src[-6:]
    ext = cv2.resize(tail, (img_src.shape[1], ext_bottom), interpolation=cv2.INTER_LINEAR)
    ext = cv2.GaussianBlur(ext, (0, 0), 6)
    if source["person"].startswith("canada/"):
        # these photos end at the neck: fade into a garment below it
        garment = rng.uniform(0.05, 0.8, 3) * rng.uniform(0.3, 1.0) * 255
        ramp = np.clip(np.linspace(-0.2, 3.0, ext_bottom), 0, 1)[:, None, None]
        ext = (ext * (1 - ramp) + garment * ramp).astype(np.uint8)
    img_ext = np.vstack([img_src, ext])
    if s < 0.7:
        pre = cv2.resize(img_ext, None, fx=s * 1.4, fy=s * 1.4, interpolation=cv2.INTER_AREA)
        src_use, M_use = pre, compose_affine(M, np.array([[1 / (s * 1.4), 0, 0], [0, 1 / (s * 1.4), 0]]))
    else:
        src_use, M_use = img_ext, M
    face = cv2.warpAffine(src_use, M_use, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    # keep the studio backdrop only where the canvas lies inside the photo
    Minv = cv2.invertAffineTransform(M)
    canvas_in_src = apply(Minv, [[0, 0], [W - 1, 0], [0, H - 1], [W - 1, H - 1]])
    fully_inside = bool(np.all(canvas_in_src[:, 0] >= 0) and np.all(canvas_in_src[:, 0] <= img_ext.shape[1] - 1)
                        and np.all(canvas_in_src[:, 1] >= 0) and np.all(canvas_in_src[:, 1] <= img_ext.shape[0] - 1))
    if not (fully_inside and rng.random() < 0.5):
        m = person_mask(img_src, source["face_image"], sc.p_src)
        m = cv2.copyMakeBorder(m, 0, ext_bottom, 0, 0, cv2.BORDER_REPLICATE)
        mw = cv2.warpAffine(m, M, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
        ref = np.median(img_src[:20].reshape(-1, 3), 0)
        if sc.real and rng.random() < 0.35:
            bg = (portrait_backdrop(rng, W, H) * 255).astype(np.uint8)
        else:
            bg = (make_background(rng, W, H, ref, studio=rng.random() < 0.3) * 255).astype(np.uint8)
        alpha = mw.astype(np.float32) / 255.0
        if s > 1.5:
            alpha = cv2.GaussianBlur(alpha, (0, 0), 0.5 * s)
        face = cv2.blendLinear(face, bg, alpha, 1.0 - alpha)
    sc.face = face


def turn_face(rng, sc, force):
    """Realistic composites: the head pose is drawn here and the frontal face photo
    turned to it (`turn.FaceTurn`) before the frame is fitted, the pupils and the
    frame's place moved by the same warp, so the frame drawn on them turns with the
    face and the truth stays exact. force "turn_face": False keeps the face frontal."""
    sc.pose_args = {}
    sc.iris_scale = [1.0, 1.0]
    if not (sc.real and force.get("pose", True)):
        return
    kw = dict(force.get("pose")) if isinstance(force.get("pose"), dict) else {}
    drawn = posing.sample_pose(rng)
    sc.pose_args = {k: float(kw[k]) if kw.get(k) is not None else d
                    for k, d in zip(("yaw", "pitch", "focal", "depth"), drawn)}
    if not force.get("turn_face", True):
        return
    roll = math.atan2(*(sc.p_out[1] - sc.p_out[0])[::-1])
    ft = turning.FaceTurn(sc.pose_args["yaw"], sc.pose_args["pitch"], sc.p_out.mean(0), roll, sc.mm2px)
    sc.face = ft.apply(sc.face)
    sc.iris_scale = [float(v) for v in ft.scale_at(sc.p_out)]
    sc.p_out = ft.forward(sc.p_out)
    sc.mid = ft.forward([sc.mid])[0]
    sc.face_turn = ft


def render_sprite(rng, sc, force):
    """The frame front as a sprite in frame millimetres."""
    if sc.use3d:
        sc.fr = sprites3d.prepare(sc.sp, sc.A, sc.B, sc.bridge, rng, sc.mm2px)
    else:
        R = float(np.clip(1.7 * sc.mm2px, 5.0, 12.0))
        sc.fr = render_frame.render_procedural(rng, sc.family, sc.A, sc.B, sc.bridge, R, force,
                                               real=sc.real)


def sprite_to_frame(fr):
    """3x3: sprite pixel index -> frame mm (pixel centres at +0.5)."""
    S2F = fr.get("S2F")
    if S2F is None:
        Rs = fr["R"]
        S2F = np.array([[1 / Rs, 0, fr["origin"][0] + 0.5 / Rs], [0, 1 / Rs, fr["origin"][1] + 0.5 / Rs]])
    return np.vstack([S2F, [0, 0, 1]])


def map_frame(rng, sc, force):
    """Frame mm -> photo px: the frontal similarity that puts the fit's pupils on the
    photo's pupils, or (realistic composites) a camera in perspective with the head
    turned and tipped, whose front-plane homography ends on the same pupils."""
    fr = sc.fr
    sc.pose = None
    if sc.real and force.get("pose", True):
        sc.pose = posing.make_pose(rng, sc.pupils_mm, sc.p_out, (sc.W, sc.H), sc.mid, sc.truth["pd"],
                                   **sc.pose_args)
        Hm = sc.pose.H
    else:
        Hm = np.vstack([similarity_from_pairs(sc.pupils_mm, sc.p_out), [0, 0, 1]])
    sc.F = Hm
    to_out = (lambda p: project(Hm, p)) if sc.pose is not None else (lambda p: apply(Hm[:2], p))
    dense = [to_out(o) for o in fr["outlines"]]
    idx = [shapes.pick_indices([fr["outlines"][k], dense[k]]) for k in range(2)]
    sc.outl_mm = [fr["outlines"][k][idx[k]] for k in range(2)]
    sc.outl_out = [dense[k][idx[k]] for k in range(2)]
    sc.outl_dense = dense
    if sc.pose is None:
        sc.roll_deg = math.degrees(math.atan2(Hm[1, 0], Hm[0, 0]))
        sc.mm_per_px = 1.0 / math.hypot(Hm[0, 0], Hm[1, 0])
        sc.ppmm = sc.mm2px
    else:   # the local scale and roll at the frame centre
        c = np.array([[0.0, 0.0]])
        e = project(Hm, np.array([[1.0, 0.0]]))[0] - project(Hm, c)[0]
        sc.roll_deg = math.degrees(math.atan2(e[1], e[0]))
        sc.ppmm = float(sc.pose.scale_at(c)[0])
        sc.mm_per_px = 1.0 / sc.ppmm


def project(Hm, pts):
    """Points through a 3x3 homography (an affine one included)."""
    P = np.hstack([np.asarray(pts, np.float64), np.ones((len(pts), 1))]) @ np.asarray(Hm).T
    return P[:, :2] / P[:, 2:3]


def warp_sprite(sc):
    """The sprite warped into a region of interest around the frame (and its temples)."""
    fr, W, H = sc.fr, sc.W, sc.H
    S2O = sc.F @ sprite_to_frame(fr)
    sh, sw = fr["a"].shape
    ends = [[0, 0], [sw, 0], [0, sh], [sw, sh]]
    corners = project(S2O, ends) if sc.pose is not None else apply(S2O[:2], ends)
    extra = [corners] + [p for p in getattr(sc, "temple_px", [])]
    allp = np.concatenate(extra, 0)
    x0 = int(max(0, math.floor(allp[:, 0].min()) - 8))
    y0 = int(max(0, math.floor(allp[:, 1].min()) - 8))
    x1 = int(min(W, math.ceil(allp[:, 0].max()) + 8))
    y1 = int(min(H, math.ceil(allp[:, 1].max()) + 8))
    rw, rh = x1 - x0, y1 - y0
    if sc.pose is None:
        S2R = S2O.copy()
        S2R[:2, 2] -= [x0, y0]
    else:
        S2R = np.array([[1, 0, -x0], [0, 1, -y0], [0, 0, 1.0]]) @ S2O
    ratio = fr["R"] / sc.ppmm
    rgba = np.dstack([fr["rgb"], fr["a"]]).astype(np.float32)
    if ratio > 1.2:
        rgba = cv2.GaussianBlur(rgba, (0, 0), 0.42 * ratio)
    if sc.pose is None:
        warped = cv2.warpAffine(rgba, S2R[:2], (rw, rh), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                                borderValue=(0, 0, 0, 0))
    else:
        warped = cv2.warpPerspective(rgba, S2R, (rw, rh), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                                     borderValue=(0, 0, 0, 0))
    sc.f_rgb, sc.f_a = warped[..., :3], np.clip(warped[..., 3], 0, 1)
    sc.x0, sc.y0, sc.x1, sc.y1, sc.rw, sc.rh = x0, y0, x1, y1, rw, rh
    sc.roi = sc.face[y0:y1, x0:x1].astype(np.float32) / 255.0
    sc.outl_roi = [o - [x0, y0] for o in sc.outl_dense]
    sc.masks = lens_masks(rw, rh, sc.outl_dense, (x0, y0, x1, y1))


def plan_temples(rng, sc):
    """The temples running back from the hinges to the ears (realistic composites):
    their 3D centre lines and how far along each the head and hair leave them seen."""
    sc.temple_px = []
    sc.temples = []
    t = sc.fr.get("temples")
    if not (sc.real and sc.pose is not None and t):
        return
    for k, sgn in enumerate((-1, 1)):
        path = posing.temple_path(rng, t["hinges"][k], sgn)
        # the side turned away hides its temple behind the head sooner
        away = (sc.pose.yaw * sgn) < 0
        vis = rng.uniform(0.45, 1.0) * (np.clip(1 - abs(sc.pose.yaw) / 12.0, 0.12, 1.0) if away else 1.0)
        sc.temples.append((path, float(vis)))
        sc.temple_px.append(sc.pose.project(path))


def draw_temples(sc):
    """The temples' premultiplied layer (laid over the face under the frame front)."""
    t = sc.fr.get("temples")
    sc.temple_rgb = sc.temple_alpha = None
    for path, vis in sc.temples:
        rgb, a = posing.temple_layer((sc.rh, sc.rw), (sc.x0, sc.y0), sc.pose, path, t["height_mm"],
                                     t["width_mm"], t["colour"], visible_to=vis)
        if sc.temple_alpha is None:
            sc.temple_rgb, sc.temple_alpha = rgb, a
        else:
            sc.temple_rgb = rgb + (1 - a)[..., None] * sc.temple_rgb
            sc.temple_alpha = a + (1 - a) * sc.temple_alpha


def lens_optics(rng, sc, force):
    """What is seen through each lens is magnified or minified about its optical
    centre (the pupil); realistic composites take it from a prescription, and strong
    minus lenses show their thick edge."""
    rw, rh = sc.rw, sc.rh
    sc.powers = None
    if sc.real:
        sc.powers = sample_powers(rng)
        depth = rng.uniform(0.014, 0.024)
        mags = [power_magnification(p, depth) for p in sc.powers]
    else:
        m_base = rng.uniform(0.94, 1.06) if rng.random() < 0.8 else 1.0
        if "magnification" in force:
            m_base = force["magnification"]
        mags = None
    out = []
    for k in range(2):
        mk = mags[k] if mags else m_base * (1 + rng.normal(0, 0.008))
        if sc.real and "magnification" in force:
            mk = force["magnification"]
        out.append(mk)
        if abs(mk - 1) > 1e-3:
            pc = sc.p_out[k] - [sc.x0, sc.y0]
            Mm = np.array([[mk, 0, pc[0] * (1 - mk)], [0, mk, pc[1] * (1 - mk)]])
            zoom = cv2.warpAffine(sc.roi, Mm, (rw, rh), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT_101)
            mm_ = sc.masks[k][..., None]
            sc.roi = sc.roi * (1 - mm_) + zoom * mm_
        if sc.real and not force.get("clean"):
            sc.roi = power_rings(rng, sc.roi, sc.masks[k], sc.outl_roi[k].mean(0), sc.powers[k], sc.ppmm)
    sc.mags = out


# how dark the shadow of each kind of rim is where the key light is fully blocked
# (thin wires cast faint shadows by themselves: their blur spreads them out)
SHADOW_DEPTH = {"acetate_thick": (0.5, 0.7), "acetate_medium": (0.42, 0.62), "combination": (0.35, 0.55),
                "metal_medium": (0.35, 0.55), "metal_thin": (0.3, 0.5), "rimless": (0.15, 0.3)}
FRAME_TO_FACE_MM = (10.0, 15.0)


def shadow_geometry(rng, ppmm):
    """Where a key light puts the frame's shadow on the face: its offset (px, mostly
    downwards, the light being above the camera) and its blur (px), from the frame's
    distance to the skin and the light's direction and size."""
    d = rng.uniform(*FRAME_TO_FACE_MM)
    tilt = math.radians(rng.uniform(8.0, 40.0))              # light off the camera axis
    towards = math.radians(90.0 + rng.normal(0.0, 30.0))     # shadow direction (90: straight down)
    size = math.radians(rng.uniform(3.0, 18.0))               # the light's angular radius
    reach = d * math.tan(tilt) * ppmm
    offset = np.array([math.cos(towards), math.sin(towards)]) * reach
    blur = max(0.6 * d * math.tan(size) * ppmm, 0.5)
    return offset, blur


def rim_shadow(rng, sc, force=None):
    """Soft shadow of the frame (and its temples) on the face. The realistic
    composites cast it from a key light: displaced and blurred by the frame's 10-15 mm
    distance to the skin, darker for thick and dark rims, faint for thin metal and
    rimless lenses, also over the eye (seen through the lens) where the top rim's
    shadow falls. It changes the photo only, never the truth."""
    if sc.real:
        offset, blur = shadow_geometry(rng, sc.ppmm)
        depth = rng.uniform(*SHADOW_DEPTH.get(sc.fr.get("material"), (0.35, 0.55)))
        if "clear" in str(sc.fr.get("finish", "")):
            depth *= 0.5
        depth *= rng.uniform(0.45, 1.0) * (force or {}).get("shadow", 1.0)    # the key light's share
        a = sc.f_a if sc.temple_alpha is None else np.maximum(sc.f_a, sc.temple_alpha)
        Msh = np.array([[1, 0, offset[0]], [0, 1, offset[1]]])
        sha = cv2.warpAffine(a, Msh, (sc.rw, sc.rh), borderMode=cv2.BORDER_CONSTANT, borderValue=0)
        sha = cv2.GaussianBlur(sha, (0, 0), blur)
        sc.roi = sc.roi * (1 - depth * np.clip(sha, 0, 1))[..., None]
        return
    if rng.random() < 0.8:
        off = np.array([rng.uniform(-1.5, 1.5), rng.uniform(0.5, 3.5)]) * sc.ppmm
        Msh = np.array([[1, 0, off[0]], [0, 1, off[1]]])
        a = sc.f_a if sc.temple_alpha is None else np.maximum(sc.f_a, sc.temple_alpha)
        sha = cv2.warpAffine(a, Msh, (sc.rw, sc.rh), borderMode=cv2.BORDER_CONSTANT, borderValue=0)
        sha = cv2.GaussianBlur(sha, (0, 0), rng.uniform(0.5, 2.5) * sc.ppmm)
        sc.roi = sc.roi * (1 - rng.uniform(0.15, 0.45) * sha)[..., None]


def lens_tint(rng, sc, force):
    """Tint over the lenses (sometimes graded, darker at the top); records the share of
    it laid over each pupil."""
    sunglasses = bool(sc.fr.get("sunglasses", False))
    sc.tint = force.get("tint") or sample_tint(rng, sunglasses)
    sc.tcol = np.array(TINTS[sc.tint][0], np.float32)
    rh, rw = sc.rh, sc.rw
    lens_any = np.clip(sc.masks[0] + sc.masks[1], 0, 1)
    # share of the tint laid over each pupil (gradient tints are light at the pupil,
    # and a pupil outside its lens outline is not tinted at all)
    sc.tint_at_pupil = [0.0, 0.0]
    if sc.tint != "none":
        grad = np.ones((rh, rw), np.float32)
        if rng.random() < 0.3:   # gradient tint, darker at the top
            yy = np.arange(rh, dtype=np.float32)[:, None]
            cy = (sc.p_out[:, 1].mean() - sc.y0)
            grad = np.clip(0.5 - (yy - cy) / (sc.B * sc.ppmm * 0.8), 0, 1) * np.ones((1, rw), np.float32)
            grad = 0.3 + 0.7 * grad
        k = (lens_any * grad)[..., None]
        for e in range(2):
            px, py = (sc.p_out[e] - [sc.x0, sc.y0]).astype(int)
            if 0 <= py < rh and 0 <= px < rw:
                sc.tint_at_pupil[e] = float(k[py, px, 0])
        sc.roi = sc.roi * (1 - k) + sc.roi * sc.tcol * k


def reflections(rng, sc, force):
    """Reflections on the lenses, screen-blended; the realistic composites add the
    lights mirrored alike in both lenses in the coating's hue."""
    rh, rw = sc.rh, sc.rw
    sc.glare_at_pupil = [0.0, 0.0]
    gs = min(1.0, 160.0 / max(rw, 1))
    gw, gh = max(int(rw * gs), 4), max(int(rh * gs), 4)
    boxes = []
    for k in range(2):
        bx, by = sc.outl_roi[k].min(0) * gs
        bw, bh = (sc.outl_roi[k].max(0) - sc.outl_roi[k].min(0)) * gs
        boxes.append((bx, by, bw, bh))
        g = glare_map(rng, gh, gw, (bx, by, bw, bh), sc.ppmm * gs)
        if force.get("clean"):
            g = np.minimum(g, 0.12)
        g = cv2.resize(g, (rw, rh), interpolation=cv2.INTER_LINEAR) * sc.masks[k]
        if g.max() > 0:
            if sc.real:   # fainter, whitish with the coating's hue on the edges
                g = g * rng.uniform(0.4, 1.0)
                hue = AR_HUES[int(rng.choice(len(AR_HUES)))]
                lit = coating_colours(g, hue, rng.uniform(0.3, 0.9))
            else:
                col = np.array([1.0, 1.0, 1.0], np.float32)
                if rng.random() < 0.45:   # anti-reflection coating hue
                    col = np.array(rng.choice([[0.75, 1.0, 0.7], [1.0, 0.7, 0.95], [1.0, 0.9, 0.6]]), np.float32)
                lit = g[..., None] * col
            sc.roi = 1 - (1 - sc.roi) * (1 - lit)
            _note_glare(sc, k, g)
    if sc.real and not force.get("clean"):
        for k, lay in enumerate(light_reflections(rng, gh, gw, boxes, whitish=True)):
            g3 = cv2.resize(lay, (rw, rh), interpolation=cv2.INTER_LINEAR) * sc.masks[k][..., None]
            sc.roi = 1 - (1 - sc.roi) * (1 - g3)
            _note_glare(sc, k, g3.mean(2))


def _note_glare(sc, k, g):
    px, py = (sc.p_out[k] - [sc.x0, sc.y0]).astype(int)
    if 0 <= py < sc.rh and 0 <= px < sc.rw:
        sc.glare_at_pupil[k] = max(sc.glare_at_pupil[k], float(g[py, px]))


def brows_over_rim(rng, sc, force):
    """Eyebrow hairs that lie over the top of the rim (realistic composites): dark
    thin structures of the face above the pupils show through the frame there."""
    if not (sc.real and not force.get("clean") and rng.random() < 0.35):
        return
    grey = cv2.cvtColor(sc.roi.astype(np.float32), cv2.COLOR_BGR2GRAY)
    sigma = max(1.0, 0.8 * sc.ppmm)
    hair = np.clip((cv2.GaussianBlur(grey, (0, 0), sigma) - grey - 0.02) / 0.08, 0, 1)
    yy = np.arange(sc.rh, dtype=np.float32)[:, None]
    top = sc.p_out[:, 1].min() - sc.y0 - 0.25 * sc.B * sc.ppmm
    hair = hair * np.clip((top - yy) / (2.0 * sc.ppmm) + 0.5, 0, 1)
    keep = 1.0 - rng.uniform(0.3, 0.8) * hair
    sc.f_a = sc.f_a * keep
    sc.f_rgb = sc.f_rgb * keep[..., None]


def finish_photo(rng, sc, force):
    """The frame over everything, then the camera."""
    roi = sc.roi
    if sc.temple_alpha is not None:
        roi = sc.temple_rgb + (1 - sc.temple_alpha)[..., None] * roi
    roi = sc.f_rgb + (1 - sc.f_a)[..., None] * roi
    face = sc.face
    face[sc.y0:sc.y1, sc.x0:sc.x1] = np.clip(roi * 255 + 0.5, 0, 255).astype(np.uint8)
    if force.get("clean"):
        return face
    if sc.real:
        face_px = 2.3 * float(np.hypot(*(sc.p_out[1] - sc.p_out[0])))
        return camera.photo_pipeline(rng, face, face_px)
    return photo_effects(rng, face)


def record(sc, source):
    """The ground truth of the composite (the caller adds id, split and image)."""
    fr = sc.fr
    truth = truth_from_geometry(sc.pupils_mm, fr["boxes"])
    boxes_out = []
    for o in sc.outl_out:
        mn, mx = o.min(0), o.max(0)
        boxes_out.append([float(mn[0]), float(mn[1]), float(mx[0] - mn[0]), float(mx[1] - mn[1])])
    iris = [float(source["iris_r"][k] * sc.s * sc.iris_scale[k] * sc.mags[k]) for k in range(2)]
    transmission = float(np.mean(sc.tcol))
    # light that reaches the camera from each pupil through the tint
    pupil_transmission = [1.0 - sc.tint_at_pupil[k] * (1.0 - transmission) for k in range(2)]
    W, H, p_out = sc.W, sc.H, sc.p_out
    visible = [bool(pupil_transmission[k] > HIDDEN_LIGHT and sc.glare_at_pupil[k] < 0.55 and 0 <= p_out[k][0] < W
                    and 0 <= p_out[k][1] < H) for k in range(2)]
    rec = dict(width=int(W), height=int(H), person=source["person"], face_image=source["face_image"],
               family=sc.family, rim=fr["rim"], material=fr["material"], finish=fr["finish"], tint=sc.tint,
               tint_light=[float(t) for t in sc.tcol],
               roll_deg=float(sc.roll_deg), mm_per_px=float(sc.mm_per_px), A_mm=int(sc.A), B_mm=int(sc.B),
               bridge_mm=float(sc.bridge),
               lens_outlines=[[[float(x), float(y)] for x, y in o] for o in sc.outl_out],
               lens_boxes=boxes_out, pupils=[[float(x), float(y)] for x, y in p_out],
               pupil_visible=visible, pupil_transmission=pupil_transmission, iris_radius_px=iris,
               truth_mm={k: float(v) for k, v in truth.items()},
               magnification=[float(m) for m in sc.mags])
    if sc.real:
        rec["style"] = "real"
        rec["lens_power_d"] = [float(p) for p in sc.powers]
        if sc.pose is not None:
            rec["pose"] = dict(yaw_deg=sc.pose.yaw, pitch_deg=sc.pose.pitch, camera_mm=sc.pose.distance,
                               focal_px=sc.pose.focal, photo_focal_px=sc.pose.photo_focal)
    # frame-mm outline boxes must be exactly the A x B boxes
    for k in range(2):
        mn, mx = sc.outl_mm[k].min(0), sc.outl_mm[k].max(0)
        assert abs((mx[0] - mn[0]) - (fr["boxes"][k][2])) < 1e-6 and abs((mx[1] - mn[1]) - fr["boxes"][k][3]) < 1e-6
    return rec


# ----------------------------------------------------------------------------- main entry

def make_composite(source, rng, sprite_pool=None, force=None, share3d=0.22, real=False):
    """Render one composite.  Returns (uint8 BGR image, record without id/split/image).
    real: the realistic composites (frames in perspective with their temples,
    prescription optics, lights mirrored in the lenses, a camera's processing, faces
    from 150 to 2000 px wide)."""
    force = force or {}
    sc = Scene(real=bool(real))
    sc.img_src, sc.p_src = read_source(source)
    choose_frame(rng, sc, sprite_pool, force, share3d)
    layout_photo(rng, sc, source, force)
    place_face(rng, sc, source)
    key_light(rng, sc)
    turn_face(rng, sc, force)
    render_sprite(rng, sc, force)
    map_frame(rng, sc, force)
    plan_temples(rng, sc)
    warp_sprite(sc)
    draw_temples(sc)
    lens_optics(rng, sc, force)
    rim_shadow(rng, sc, force)
    lens_tint(rng, sc, force)
    reflections(rng, sc, force)
    brows_over_rim(rng, sc, force)
    out = finish_photo(rng, sc, force)
    return out, record(sc, source)
