"""One composite: a face photo placed on a new canvas, a frame fitted to its
pupils, lens optics and photo effects, and the exact ground truth."""
import math
import os

import cv2
import numpy as np

from . import faces
from . import render_frame
from . import shapes
from . import sprites3d

FAMILY_WEIGHTS = {f: shapes.FAMILY_PARAMS[f][0] for f in shapes.FAMILIES}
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


def sample_fit(rng, A, B, bridge):
    """Wearer PD and fitting in frame mm.  Returns pupils (frame mm) and truth."""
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
    frac = rng.uniform(0.47, 0.68)
    hl = B * frac + dh / 2
    hr = B * frac - dh / 2
    hl = float(np.clip(hl, 0.45 * B, 0.70 * B))
    hr = float(np.clip(hr, 0.45 * B, 0.70 * B))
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


# ----------------------------------------------------------------------------- lens effects

def lens_masks(W, H, outlines_px, roi):
    """Anti-aliased float masks of each lens inside roi (x0, y0, x1, y1)."""
    x0, y0, x1, y1 = roi
    out = []
    for poly in outlines_px:
        m = np.zeros((y1 - y0, x1 - x0), np.uint8)
        q = np.round((poly - [x0, y0]) * 16).astype(np.int32)
        cv2.fillPoly(m, [q], 255, lineType=cv2.LINE_AA, shift=4)
        out.append(m.astype(np.float32) / 255.0)
    return out


def glare_map(rng, h, w, box, scale_px):
    """Reflections on one lens in a roi of size h x w; box = lens bbox in roi px."""
    g = np.zeros((h, w), np.float32)
    bx, by, bw, bh = box
    n = rng.choice([0, 1, 2, 3], p=[0.35, 0.35, 0.2, 0.1])
    for _ in range(n):
        kind = rng.choice(["blob", "window", "streak"], p=[0.45, 0.35, 0.2])
        cx = bx + rng.uniform(0.05, 0.95) * bw
        cy = by + rng.uniform(0.05, 0.95) * bh
        layer = np.zeros_like(g)
        if kind == "blob":
            ax = (int(rng.uniform(0.08, 0.45) * bw) + 1, int(rng.uniform(0.06, 0.35) * bh) + 1)
            cv2.ellipse(layer, (int(cx), int(cy)), ax, rng.uniform(0, 180), 0, 360, 1.0, -1, cv2.LINE_AA)
            layer = cv2.GaussianBlur(layer, (0, 0), max(ax) * rng.uniform(0.2, 0.7) + 0.5)
            inten = rng.uniform(0.15, 0.75)
        elif kind == "window":
            ww, hh = rng.uniform(0.15, 0.6) * bw, rng.uniform(0.15, 0.6) * bh
            ang = rng.uniform(-25, 25)
            rect = cv2.boxPoints(((cx, cy), (ww, hh), ang))
            cv2.fillConvexPoly(layer, np.round(rect * 16).astype(np.int32), 1.0, cv2.LINE_AA, 4)
            if rng.random() < 0.6:   # window bars
                t = max(1, int(rng.uniform(0.03, 0.08) * ww))
                cv2.line(layer, (int(cx), int(cy - hh)), (int(cx), int(cy + hh)), 0.0, t)
                cv2.line(layer, (int(cx - ww), int(cy)), (int(cx + ww), int(cy)), 0.0, t)
            layer = cv2.GaussianBlur(layer, (0, 0), rng.uniform(0.5, 0.12 * max(ww, hh) + 0.6))
            inten = rng.uniform(0.1, 0.5)
        else:
            ang = rng.uniform(20, 70) * rng.choice([-1, 1])
            L = rng.uniform(0.4, 1.2) * max(bw, bh)
            dx, dy = math.cos(math.radians(ang)) * L / 2, math.sin(math.radians(ang)) * L / 2
            th = max(1, int(rng.uniform(0.04, 0.15) * bw))
            cv2.line(layer, (int(cx - dx), int(cy - dy)), (int(cx + dx), int(cy + dy)), 1.0, th, cv2.LINE_AA)
            layer = cv2.GaussianBlur(layer, (0, 0), th * rng.uniform(0.4, 1.2) + 0.5)
            inten = rng.uniform(0.1, 0.45)
        g = np.maximum(g, layer * inten)
    if rng.random() < 0.4:  # broad faint reflection of the room
        yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
        ang = rng.uniform(0, 2 * math.pi)
        grad = np.cos(ang) * (xx - bx) / (bw + 1) + np.sin(ang) * (yy - by) / (bh + 1)
        g = np.maximum(g, np.clip(grad, 0, 1) * rng.uniform(0.03, 0.14))
    return g


# The light each tint lets reach the camera from behind the lens, per channel (BGR).
# The eye behind a lens is lit through it and seen through it, so what the camera
# gets from there is about the square of the lens's transmission: that matters for
# sunglass lenses (22-33 % transmission, the eye seen at 1-11 % of its light, as
# sunglasses look in photos); light tints are given by how they look.
SUNGLASS_LENSES = {"sun_grey": (0.22, 0.22, 0.23), "sun_brown": (0.12, 0.22, 0.33), "sun_green": (0.18, 0.26, 0.20)}
TINTS = {
    "none": ((1, 1, 1), 1.0), "grey_light": ((0.85, 0.85, 0.85), 1.0), "brown_light": ((0.70, 0.82, 0.92), 1.0),
    "blue_light": ((0.95, 0.85, 0.78), 1.0), "yellow": ((0.55, 0.92, 0.97), 1.0),
    "rose": ((0.85, 0.80, 0.97), 1.0),
}
TINTS.update({name: (tuple(t * t for t in lens), 1.0) for name, lens in SUNGLASS_LENSES.items()})
# a pupil is hidden when at most this share of its light reaches the camera: behind
# a sunglass lens (at most 11 %) it cannot be made out, behind a graded tint with
# 20 % or more of the light at the pupil row it plainly can
HIDDEN_LIGHT = 0.15


def sample_tint(rng, sunglasses=False):
    if sunglasses and rng.random() < 0.6:
        return rng.choice(["sun_grey", "sun_brown", "sun_green"])
    u = rng.random()
    if u < 0.72:
        return "none"
    if u < 0.96:
        return rng.choice(["grey_light", "brown_light", "blue_light", "yellow", "rose"])
    return rng.choice(["sun_grey", "sun_brown", "sun_green"])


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


# ----------------------------------------------------------------------------- main entry

def make_composite(source, rng, sprite_pool=None, force=None, share3d=0.22):
    """Render one composite.  Returns (uint8 BGR image, record without id/split/image)."""
    force = force or {}
    img_src = cv2.imread(os.path.join(faces.FACES_DIR, source["face_image"]), cv2.IMREAD_COLOR)
    if img_src is None:
        raise IOError("cannot read " + source["face_image"])
    p_src = np.array(source["pupils"], np.float64)

    # ---- frame choice
    use3d = sprite_pool is not None and len(sprite_pool) > 0 and \
        (force.get("family", "").startswith("3d:") or ("family" not in force and rng.random() < share3d))
    if use3d:
        sp = sprites3d.pick(sprite_pool, rng, force.get("family"))
        A, B, bridge = sprites3d.sample_size(sp, rng)
        family = "3d:" + sp["name"]
    else:
        fams = list(FAMILY_WEIGHTS)
        family = force.get("family") or rng.choice(fams, p=np.array([FAMILY_WEIGHTS[f] for f in fams]) /
                                                   sum(FAMILY_WEIGHTS.values()))
        A, B = sample_lens_size(rng, family)
        bridge = float(np.round(rng.uniform(14.0, 24.0) * 2) / 2)
    pupils_mm, truth = sample_fit(rng, A, B, bridge)

    # ---- photo layout
    W, H = force.get("size") or sample_photo_size(rng)
    roll = force.get("roll", sample_roll(rng))
    ipd_src = float(np.hypot(*(p_src[1] - p_src[0])))
    face_frac = rng.uniform(0.33, 0.9)
    ipd_out = face_frac * min(W, H) / 2.3
    frame_w_mm = 2 * A + bridge + 20.0
    ipd_out = min(ipd_out, 0.9 * W * truth["pd"] / frame_w_mm, 5.0 * ipd_src)
    ipd_out = max(ipd_out, 60.0)
    if "ipd_px" in force:
        ipd_out = force["ipd_px"]
    ang_frame_pupils = math.atan2(pupils_mm[1][1] - pupils_mm[0][1], pupils_mm[1][0] - pupils_mm[0][0])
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
    src_mid = p_src.mean(0)
    t = mid - Rm @ src_mid
    M = np.hstack([Rm, t[:, None]])
    p_out = apply(M, p_src)

    # ---- warp face onto canvas with a new background
    # the body continues below the photo's lower edge: extend the clothes downwards
    ext_bottom = img_src.shape[0]
    tail = img_src[-6:]
    ext = cv2.resize(tail, (img_src.shape[1], ext_bottom), interpolation=cv2.INTER_LINEAR)
    ext = cv2.GaussianBlur(ext, (0, 0), 6)
    if source["person"].startswith("canada/"):
        # these photos end at the neck: fade into a garment below it
        garment = rng.uniform(0.05, 0.8, 3) * rng.uniform(0.3, 1.0) * 255
        ramp = np.clip(np.linspace(-0.2, 3.0, ext_bottom), 0, 1)[:, None, None]
        ext = (ext * (1 - ramp) + garment * ramp).astype(np.uint8)
    img_orig = img_src
    img_src = np.vstack([img_src, ext])
    if s < 0.7:
        pre = cv2.resize(img_src, None, fx=s * 1.4, fy=s * 1.4, interpolation=cv2.INTER_AREA)
        Mpre = compose_affine(M, np.array([[1 / (s * 1.4), 0, 0], [0, 1 / (s * 1.4), 0]]))
        src_use, M_use = pre, Mpre
    else:
        src_use, M_use = img_src, M
    face = cv2.warpAffine(src_use, M_use, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    # keep the studio backdrop only where the canvas lies inside the photo
    Minv = cv2.invertAffineTransform(M)
    canvas_in_src = apply(Minv, [[0, 0], [W - 1, 0], [0, H - 1], [W - 1, H - 1]])
    fully_inside = bool(np.all(canvas_in_src[:, 0] >= 0) and np.all(canvas_in_src[:, 0] <= img_src.shape[1] - 1)
                        and np.all(canvas_in_src[:, 1] >= 0) and np.all(canvas_in_src[:, 1] <= img_src.shape[0] - 1))
    if not (fully_inside and rng.random() < 0.5):
        m = person_mask(img_orig, source["face_image"], p_src)
        m = cv2.copyMakeBorder(m, 0, ext_bottom, 0, 0, cv2.BORDER_REPLICATE)
        mw = cv2.warpAffine(m, M, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
        ref = np.median(img_orig[:20].reshape(-1, 3), 0)
        bg = (make_background(rng, W, H, ref, studio=rng.random() < 0.3) * 255).astype(np.uint8)
        alpha = mw.astype(np.float32) / 255.0
        if s > 1.5:
            alpha = cv2.GaussianBlur(alpha, (0, 0), 0.5 * s)
        face = cv2.blendLinear(face, bg, alpha, 1.0 - alpha)

    # ---- frame sprite
    ppmm_out = mm2px
    R = float(np.clip(1.7 * ppmm_out, 5.0, 12.0))
    if use3d:
        fr = sprites3d.prepare(sp, A, B, bridge, rng, ppmm_out)
    else:
        fr = render_frame.render_procedural(rng, family, A, B, bridge, R, force)
    # frame mm -> output px: the pupils of the fit land on the photo's pupils
    F = similarity_from_pairs(pupils_mm, p_out)
    roll_deg = math.degrees(math.atan2(F[1, 0], F[0, 0]))
    mm_per_px = 1.0 / math.hypot(F[0, 0], F[1, 0])
    outl_out_dense = [apply(F, o) for o in fr["outlines"]]
    idx = [shapes.pick_indices([fr["outlines"][k], outl_out_dense[k]]) for k in range(2)]
    outl_mm = [fr["outlines"][k][idx[k]] for k in range(2)]
    outl_out = [outl_out_dense[k][idx[k]] for k in range(2)]

    # ---- ROI around the frame
    Rs = fr["R"]
    S2F = fr.get("S2F")
    if S2F is None:   # sprite pixel index -> frame mm (pixel centres at +0.5)
        S2F = np.array([[1 / Rs, 0, fr["origin"][0] + 0.5 / Rs], [0, 1 / Rs, fr["origin"][1] + 0.5 / Rs]])
    S2O = compose_affine(F, S2F)
    sh, sw = fr["a"].shape
    corners = apply(S2O, [[0, 0], [sw, 0], [0, sh], [sw, sh]])
    x0 = int(max(0, math.floor(corners[:, 0].min()) - 8))
    y0 = int(max(0, math.floor(corners[:, 1].min()) - 8))
    x1 = int(min(W, math.ceil(corners[:, 0].max()) + 8))
    y1 = int(min(H, math.ceil(corners[:, 1].max()) + 8))
    rw, rh = x1 - x0, y1 - y0
    S2R = S2O.copy()
    S2R[:, 2] -= [x0, y0]
    ratio = Rs / ppmm_out
    rgba = np.dstack([fr["rgb"], fr["a"]]).astype(np.float32)
    if ratio > 1.2:
        rgba = cv2.GaussianBlur(rgba, (0, 0), 0.42 * ratio)
    warped = cv2.warpAffine(rgba, S2R, (rw, rh), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                            borderValue=(0, 0, 0, 0))
    f_rgb, f_a = warped[..., :3], np.clip(warped[..., 3], 0, 1)

    roi = face[y0:y1, x0:x1].astype(np.float32) / 255.0
    outl_roi = [o - [x0, y0] for o in outl_out_dense]
    masks = lens_masks(rw, rh, outl_out_dense, (x0, y0, x1, y1))

    # ---- lens optics: magnification about the optical centre (the pupil)
    m_base = rng.uniform(0.94, 1.06) if rng.random() < 0.8 else 1.0
    if "magnification" in force:
        m_base = force["magnification"]
    mags = []
    for k in range(2):
        mk = m_base * (1 + rng.normal(0, 0.008))
        mags.append(mk)
        if abs(mk - 1) > 1e-3:
            pc = p_out[k] - [x0, y0]
            Mm = np.array([[mk, 0, pc[0] * (1 - mk)], [0, mk, pc[1] * (1 - mk)]])
            zoom = cv2.warpAffine(roi, Mm, (rw, rh), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT_101)
            mm_ = masks[k][..., None]
            roi = roi * (1 - mm_) + zoom * mm_

    # ---- rim shadow on the face
    if rng.random() < 0.8:
        off = np.array([rng.uniform(-1.5, 1.5), rng.uniform(0.5, 3.5)]) * ppmm_out
        Msh = np.array([[1, 0, off[0]], [0, 1, off[1]]])
        sha = cv2.warpAffine(f_a, Msh, (rw, rh), borderMode=cv2.BORDER_CONSTANT, borderValue=0)
        sha = cv2.GaussianBlur(sha, (0, 0), rng.uniform(0.5, 2.5) * ppmm_out)
        roi = roi * (1 - rng.uniform(0.15, 0.45) * sha)[..., None]

    # ---- tint and reflections
    sunglasses = bool(fr.get("sunglasses", False))
    tint = force.get("tint") or sample_tint(rng, sunglasses)
    tcol = np.array(TINTS[tint][0], np.float32)
    lens_any = np.clip(masks[0] + masks[1], 0, 1)
    # share of the tint laid over each pupil (gradient tints are light at the pupil,
    # and a pupil outside its lens outline is not tinted at all)
    tint_at_pupil = [0.0, 0.0]
    if tint != "none":
        grad = np.ones((rh, rw), np.float32)
        if rng.random() < 0.3:   # gradient tint, darker at the top
            yy = np.arange(rh, dtype=np.float32)[:, None]
            cy = (p_out[:, 1].mean() - y0)
            grad = np.clip(0.5 - (yy - cy) / (B * ppmm_out * 0.8), 0, 1) * np.ones((1, rw), np.float32)
            grad = 0.3 + 0.7 * grad
        k = (lens_any * grad)[..., None]
        for e in range(2):
            px, py = (p_out[e] - [x0, y0]).astype(int)
            if 0 <= py < rh and 0 <= px < rw:
                tint_at_pupil[e] = float(k[py, px, 0])
        roi = roi * (1 - k) + roi * tcol * k
    glare_at_pupil = [0.0, 0.0]
    gs = min(1.0, 160.0 / max(rw, 1))
    gw, gh = max(int(rw * gs), 4), max(int(rh * gs), 4)
    for k in range(2):
        bx, by = outl_roi[k].min(0) * gs
        bw, bh = (outl_roi[k].max(0) - outl_roi[k].min(0)) * gs
        g = glare_map(rng, gh, gw, (bx, by, bw, bh), ppmm_out * gs)
        if force.get("clean"):
            g = np.minimum(g, 0.12)
        g = cv2.resize(g, (rw, rh), interpolation=cv2.INTER_LINEAR) * masks[k]
        if g.max() > 0:
            col = np.array([1.0, 1.0, 1.0], np.float32)
            if rng.random() < 0.45:   # anti-reflection coating hue
                col = np.array(rng.choice([[0.75, 1.0, 0.7], [1.0, 0.7, 0.95], [1.0, 0.9, 0.6]]), np.float32)
            roi = 1 - (1 - roi) * (1 - g[..., None] * col)
            px, py = (p_out[k] - [x0, y0]).astype(int)
            if 0 <= py < rh and 0 <= px < rw:
                glare_at_pupil[k] = float(g[py, px])

    # ---- frame over everything
    roi = f_rgb + (1 - f_a)[..., None] * roi
    face[y0:y1, x0:x1] = np.clip(roi * 255 + 0.5, 0, 255).astype(np.uint8)
    out = face if force.get("clean") else photo_effects(rng, face)

    # ---- ground truth
    truth = truth_from_geometry(pupils_mm, fr["boxes"])
    boxes_out = []
    for o in outl_out:
        mn, mx = o.min(0), o.max(0)
        boxes_out.append([float(mn[0]), float(mn[1]), float(mx[0] - mn[0]), float(mx[1] - mn[1])])
    iris = [float(source["iris_r"][k] * s * mags[k]) for k in range(2)]
    transmission = float(np.mean(tcol))
    # light that reaches the camera from each pupil through the tint
    pupil_transmission = [1.0 - tint_at_pupil[k] * (1.0 - transmission) for k in range(2)]
    visible = [bool(pupil_transmission[k] > HIDDEN_LIGHT and glare_at_pupil[k] < 0.55 and 0 <= p_out[k][0] < W and
                    0 <= p_out[k][1] < H) for k in range(2)]
    rec = dict(width=int(W), height=int(H), person=source["person"], face_image=source["face_image"],
               family=family, rim=fr["rim"], material=fr["material"], finish=fr["finish"], tint=tint,
               tint_light=[float(t) for t in tcol],
               roll_deg=float(roll_deg), mm_per_px=float(mm_per_px), A_mm=int(A), B_mm=int(B),
               bridge_mm=float(bridge),
               lens_outlines=[[[float(x), float(y)] for x, y in o] for o in outl_out],
               lens_boxes=boxes_out, pupils=[[float(x), float(y)] for x, y in p_out],
               pupil_visible=visible, pupil_transmission=pupil_transmission, iris_radius_px=iris,
               truth_mm={k: float(v) for k, v in truth.items()},
               magnification=[float(m) for m in mags])
    # frame-mm outline boxes must be exactly the A x B boxes
    for k in range(2):
        mn, mx = outl_mm[k].min(0), outl_mm[k].max(0)
        assert abs((mx[0] - mn[0]) - (fr["boxes"][k][2])) < 1e-6 and abs((mx[1] - mn[1]) - fr["boxes"][k][3]) < 1e-6
    return out, rec
