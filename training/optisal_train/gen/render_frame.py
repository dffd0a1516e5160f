"""Procedural spectacle frames rendered front-on into a premultiplied RGBA sprite.

Every part is drawn from a distance field (signed distance to the lens outline
for rims, distance to a centre line for wires), which gives exact, anti-aliased
edges and a cross-section normal for shading: round wires for metal, flat
fronts with rounded edges for acetate.  Colours are BGR floats in [0, 1].
"""
import math

import cv2
import numpy as np

from .shapes import frame_outlines

METAL_COLOURS = {
    "gold": (0.30, 0.62, 0.86), "silver": (0.80, 0.80, 0.80), "gunmetal": (0.30, 0.30, 0.33),
    "black": (0.07, 0.07, 0.08), "rose_gold": (0.52, 0.58, 0.84), "bronze": (0.22, 0.38, 0.55),
    "blue": (0.55, 0.30, 0.12), "red": (0.12, 0.10, 0.55), "brown": (0.15, 0.25, 0.38),
}
ACETATE_COLOURS = {
    "black": (0.035, 0.035, 0.04), "navy": (0.28, 0.10, 0.06), "burgundy": (0.14, 0.08, 0.40),
    "red": (0.08, 0.08, 0.65), "green": (0.20, 0.32, 0.10), "brown": (0.08, 0.17, 0.30),
    "grey": (0.35, 0.35, 0.36), "blue": (0.60, 0.33, 0.08), "pink": (0.62, 0.50, 0.85),
    "white": (0.88, 0.89, 0.90), "honey": (0.25, 0.50, 0.72), "olive": (0.20, 0.35, 0.33),
    "purple": (0.45, 0.18, 0.35),
}
CLEAR_TINTS = {
    "crystal": (0.93, 0.93, 0.93), "grey": (0.62, 0.62, 0.63), "champagne": (0.70, 0.82, 0.90),
    "pink": (0.80, 0.75, 0.95), "blue": (0.92, 0.80, 0.65), "smoke": (0.45, 0.45, 0.47),
}


def _norm3(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


class Canvas:
    """Sprite canvas: pixel (u, v) is frame mm (x0 + u / R, y0 + v / R)."""

    def __init__(self, x0, y0, x1, y1, R):
        self.x0, self.y0, self.R = x0, y0, R
        self.w = int(math.ceil((x1 - x0) * R))
        self.h = int(math.ceil((y1 - y0) * R))
        self.rgb = np.zeros((self.h, self.w, 3), np.float32)   # premultiplied
        self.a = np.zeros((self.h, self.w), np.float32)
        ys = (np.arange(self.h, dtype=np.float32) + 0.5) / R + y0
        xs = (np.arange(self.w, dtype=np.float32) + 0.5) / R + x0
        self.ygrid = np.repeat(ys[:, None], self.w, 1)
        self.xgrid = np.repeat(xs[None, :], self.h, 0)

    def px(self, pts):
        return (np.asarray(pts, np.float64) - [self.x0, self.y0]) * self.R

    def fill_mask(self, polys):
        m = np.zeros((self.h, self.w), np.uint8)
        pp = [np.round(self.px(p) * 16 - 8).astype(np.int32) for p in polys]
        cv2.fillPoly(m, pp, 255, lineType=cv2.LINE_8, shift=4)
        return m

    def over_sel(self, sel, rgb, a):
        """Composite premultiplied values given only at the pixels sel (bool mask)."""
        self.rgb[sel] = rgb + (1 - a)[..., None] * self.rgb[sel]
        self.a[sel] = a + (1 - a) * self.a[sel]

    def over(self, rgb, a, roi=None):
        """Composite a premultiplied layer over what is drawn so far."""
        if roi is None:
            self.rgb = rgb + (1 - a)[..., None] * self.rgb
            self.a = a + (1 - a) * self.a
        else:
            y0, y1, x0, x1 = roi
            r, al = self.rgb[y0:y1, x0:x1], self.a[y0:y1, x0:x1]
            self.rgb[y0:y1, x0:x1] = rgb + (1 - a)[..., None] * r
            self.a[y0:y1, x0:x1] = a + (1 - a) * al


def signed_distance(mask):
    """Signed distance in pixels to the mask's edge, positive outside."""
    d_out = cv2.distanceTransform(255 - mask, cv2.DIST_L2, cv2.DIST_MASK_PRECISE)
    d_in = cv2.distanceTransform(mask, cv2.DIST_L2, cv2.DIST_MASK_PRECISE)
    return np.where(mask > 0, -(d_in - 0.5), d_out - 0.5).astype(np.float32)


def gradient_dir(f):
    gx = cv2.Sobel(f, cv2.CV_32F, 1, 0, ksize=3)
    gy = cv2.Sobel(f, cv2.CV_32F, 0, 1, ksize=3)
    n = np.sqrt(gx * gx + gy * gy) + 1e-6
    return gx / n, gy / n


class Material:
    def __init__(self, kind, base, alpha=1.0, specular=0.5, shininess=60.0, texture=None,
                 edge_alpha=None):
        self.kind = kind          # "metal" | "acetate" | "silicone"
        self.base = np.array(base, np.float32)
        self.alpha = alpha
        self.specular = specular
        self.shininess = shininess
        self.texture = texture    # optional callable (canvas, roi) -> HxWx3 base colours
        self.edge_alpha = edge_alpha


class Light:
    def __init__(self, rng):
        self.L = _norm3([rng.uniform(-0.5, 0.5), rng.uniform(-0.8, -0.2), rng.uniform(0.6, 1.0)])
        self.H = _norm3(self.L + np.array([0, 0, 1.0]))
        self.ambient = rng.uniform(0.35, 0.55)
        # a second, dimmer highlight from an off-axis window or lamp
        self.L2 = _norm3([rng.uniform(-0.9, 0.9), rng.uniform(-0.6, 0.3), rng.uniform(0.4, 0.9)])
        self.H2 = _norm3(self.L2 + np.array([0, 0, 1.0]))
        self.k2 = rng.uniform(0.0, 0.6)


def shade(mat, light, alpha_geo, dx, dy, tilt, base=None, extra_dark=1.0):
    """Premultiplied colour and alpha of one part."""
    tilt = np.clip(tilt, -0.98, 0.98)
    nx, ny = dx * tilt, dy * tilt
    nz = np.sqrt(1 - tilt * tilt)
    L, H = light.L, light.H
    diff = np.clip(nx * L[0] + ny * L[1] + nz * L[2], 0, 1)
    ndh = np.clip(nx * H[0] + ny * H[1] + nz * H[2], 0, 1)
    ndh2 = np.clip(nx * light.H2[0] + ny * light.H2[1] + nz * light.H2[2], 0, 1)
    specular = ndh ** mat.shininess + light.k2 * ndh2 ** (mat.shininess * 1.5)
    b = mat.base if base is None else base
    if mat.kind == "metal":
        env = 0.5 + 0.5 * np.clip(-ny * 1.3 + 0.2 * nz, -1, 1)      # ceiling bright, floor dark
        col = b * (0.18 + 0.45 * diff + 0.55 * env)[..., None] + \
            (mat.specular * specular)[..., None] * (0.55 * b + 0.45)
        a = alpha_geo * mat.alpha
        rgb = col * a[..., None]
    else:
        col = b * (light.ambient + 0.65 * diff)[..., None]
        a_body = mat.alpha
        if mat.edge_alpha is not None:
            a_body = mat.alpha + (mat.edge_alpha - mat.alpha) * np.abs(tilt) ** 2
        a = alpha_geo * a_body
        rgb = col * a[..., None] + (mat.specular * specular * alpha_geo)[..., None]
    return rgb * extra_dark, a


def profile_tilt(w, kind):
    """Signed cross-section tilt from w in [-1, 1] (-1 inner edge, +1 outer edge)."""
    aw = np.abs(w)
    if kind == "metal":
        return w * 0.95
    # flat front, rounded edges, slight overall curvature
    edge = np.clip((aw - 0.55) / 0.45, 0, 1)
    return np.sign(w) * (0.15 * aw + 0.8 * edge * edge)


def draw_band(cv, sd_px, gdx, gdy, s_lo_mm, s_hi_mm, mat, light, weight=None, base=None,
              roi=None):
    """Draw the region s_lo <= sd <= s_hi (mm, arrays allowed) of a distance field."""
    R = cv.R
    lo = s_lo_mm * R
    hi = s_hi_mm * R
    hi_max = np.max(hi)
    lo_min = np.min(lo)
    sel = (sd_px > lo_min - 0.5) & (sd_px < hi_max + 0.5)
    if weight is not None:
        sel &= weight > 0
    sdv = sd_px[sel]
    lo = lo[sel] if np.ndim(lo) else lo
    hi = hi[sel] if np.ndim(hi) else hi
    a = np.clip(sdv - lo + 0.5, 0, 1) * np.clip(hi - sdv + 0.5, 0, 1)
    if weight is not None:
        a = a * weight[sel]
    w = np.clip((2 * sdv - (lo + hi)) / np.maximum(hi - lo, 1e-3), -1, 1)
    tilt = profile_tilt(w, mat.kind)
    rgb, al = shade(mat, light, a, gdx[sel], gdy[sel], tilt, base=None if base is None else base[sel])
    cv.over_sel(sel, rgb, al)


def draw_wire(cv, pts_mm, radius_mm, mat, light, dark=1.0, closed=False):
    """A round wire (or flat strip for acetate) along a polyline."""
    R = cv.R
    p = cv.px(pts_mm)
    pad = int(radius_mm * R + 4)
    x0 = max(int(p[:, 0].min()) - pad, 0)
    x1 = min(int(p[:, 0].max()) + pad + 1, cv.w)
    y0 = max(int(p[:, 1].min()) - pad, 0)
    y1 = min(int(p[:, 1].max()) + pad + 1, cv.h)
    if x1 <= x0 or y1 <= y0:
        return
    m = np.full((y1 - y0, x1 - x0), 255, np.uint8)
    q = np.round((p - [x0, y0]) * 16).astype(np.int32)
    cv2.polylines(m, [q], closed, 0, 1, cv2.LINE_8, shift=4)
    d = cv2.distanceTransform(m, cv2.DIST_L2, cv2.DIST_MASK_PRECISE)
    r = radius_mm * R
    a = np.clip(r - d + 0.5, 0, 1)
    gdx, gdy = gradient_dir(d)
    w = np.clip(d / max(r, 1e-3), 0, 1)
    tilt = profile_tilt(w, mat.kind)
    base = None
    if mat.texture is not None:
        base = mat.texture(cv, (y0, y1, x0, x1))
    rgb, al = shade(mat, light, a, gdx, gdy, tilt, base=base, extra_dark=dark)
    cv.over(rgb, al, (y0, y1, x0, x1))


def nasal_x(right_outline, y):
    """|x| of the nasal edge of the image-right lens at height y (frame mm)."""
    p = right_outline
    d = np.abs(p[:, 1] - y)
    near = p[d <= max(d.min() * 1.5, 0.4)]
    nas = near[near[:, 0] < p[:, 0].mean()]
    return float(nas[:, 0].min()) if len(nas) else float(p[:, 0].min())


def top_y_at(right_outline, x):
    """y of the top edge of the image-right lens at abscissa x (frame mm)."""
    p = right_outline
    d = np.abs(p[:, 0] - x)
    near = p[d <= max(d.min() * 1.5, 0.4)]
    return float(near[:, 1].min())


def draw_blob(cv, polys_mm, mat, light, edge_mm=0.6, dark=1.0, clip=None):
    """A filled rounded slab (end piece, nose pad, brow)."""
    m = cv.fill_mask(polys_mm)
    ys, xs = np.nonzero(m)
    if len(xs) == 0:
        return
    pad = int(edge_mm * cv.R) + 4
    y0, y1 = max(ys.min() - pad, 0), min(ys.max() + pad + 1, cv.h)
    x0, x1 = max(xs.min() - pad, 0), min(xs.max() + pad + 1, cv.w)
    sd = signed_distance(m[y0:y1, x0:x1])
    gdx, gdy = gradient_dir(sd)
    a = np.clip(0.5 - sd, 0, 1)
    e = edge_mm * cv.R
    tilt = np.clip(1 + sd / max(e, 1e-3), 0, 1) * (0.95 if mat.kind == "metal" else 0.85)
    base = mat.texture(cv, (y0, y1, x0, x1)) if mat.texture is not None else None
    if clip is not None:
        a = a * clip[y0:y1, x0:x1]
    rgb, al = shade(mat, light, a, gdx, gdy, tilt, base=base, extra_dark=dark)
    cv.over(rgb, al, (y0, y1, x0, x1))


def tortoise_texture(rng, base_light, base_dark):
    seed = int(rng.integers(1 << 30))

    def tex(cv, roi):
        y0, y1, x0, x1 = roi
        h, w = y1 - y0, x1 - x0
        r = np.random.default_rng(seed)
        # fields in frame mm so the pattern is continuous between parts
        gs = 0.7
        gw = int((cv.w / cv.R) / gs) + 3
        gh = int((cv.h / cv.R) / gs) + 3
        n1 = cv2.GaussianBlur(r.standard_normal((gh, gw)).astype(np.float32), (0, 0), 2.5)
        n2 = cv2.GaussianBlur(r.standard_normal((gh, gw)).astype(np.float32), (0, 0), 0.9)
        n = n1 / (n1.std() + 1e-6) + 0.45 * n2 / (n2.std() + 1e-6)
        big = cv2.resize(n, (int(gw * gs * cv.R), int(gh * gs * cv.R)), interpolation=cv2.INTER_LINEAR)
        big = big[y0:y1, x0:x1]
        if big.shape != (h, w):
            big = cv2.resize(big, (w, h))
        t = np.clip((big + 0.2) / 1.4, 0, 1)[..., None]
        return (np.array(base_light, np.float32) * (1 - t) + np.array(base_dark, np.float32) * t)
    return tex


def pick_material(rng, material, finish_hint=None):
    """Material object and finish name for a rim."""
    if material.startswith("metal"):
        name = rng.choice(list(METAL_COLOURS), p=_p([3, 3, 2.5, 2.5, 1.2, 1, 0.6, 0.4, 0.8]))
        specular = rng.uniform(0.6, 1.1)
        return Material("metal", METAL_COLOURS[name], 1.0, specular, rng.uniform(25, 70)), \
            ("metallic_" + name) if name != "black" else "black"
    kind = finish_hint or rng.choice(["black", "tortoise", "clear", "colour", "two_tone"],
                                     p=_p([3.2, 2.5, 1.6, 2.5, 0.7]))
    specular = rng.uniform(0.35, 0.9)
    shin = rng.uniform(40, 140)
    if kind == "black":
        c = np.array(ACETATE_COLOURS["black"]) * rng.uniform(0.8, 1.6)
        return Material("acetate", c, 1.0, specular, shin), "black"
    if kind == "tortoise":
        light = np.array([0.12, 0.38, 0.62]) * rng.uniform(0.7, 1.15)
        dark = np.array([0.03, 0.06, 0.12]) * rng.uniform(0.6, 1.3)
        return Material("acetate", light, rng.uniform(0.9, 1.0), specular, shin,
                        texture=tortoise_texture(rng, light, dark)), "tortoiseshell"
    if kind == "clear":
        name = rng.choice(list(CLEAR_TINTS))
        return Material("acetate", CLEAR_TINTS[name], rng.uniform(0.25, 0.55), specular * 1.2, shin,
                        edge_alpha=rng.uniform(0.65, 0.9)), "clear_" + name
    if kind == "two_tone":
        top = np.array(ACETATE_COLOURS[rng.choice(["black", "brown", "navy", "burgundy"])])
        bot = np.array(ACETATE_COLOURS[rng.choice(["honey", "grey", "pink", "blue", "olive"])]) * rng.uniform(0.8, 1.1)
        split = rng.uniform(-0.3, 0.1)

        def tex(cv, roi):
            y0, y1, x0, x1 = roi
            yy = cv.ygrid[y0:y1, x0:x1]
            t = np.clip((yy / 20.0 - split) * 3 + 0.5, 0, 1)[..., None]
            return top * (1 - t) + bot * t
        return Material("acetate", top, 0.92, specular, shin, texture=tex), "two_tone"
    name = rng.choice(list(ACETATE_COLOURS)[1:])
    c = np.array(ACETATE_COLOURS[name]) * rng.uniform(0.85, 1.15)
    return Material("acetate", np.clip(c, 0, 1), rng.uniform(0.93, 1.0), specular, shin), "colour_" + name


def _p(w):
    w = np.asarray(w, float)
    return w / w.sum()


def sample_style(rng, family):
    if family == "aviator":
        material = rng.choice(["metal_thin", "metal_medium"])
    elif family == "browline":
        material = "combination"
    elif family == "rimless":
        material = "rimless"
    elif family == "half_rim":
        material = rng.choice(["metal_thin", "metal_medium", "acetate_medium"], p=[0.45, 0.25, 0.3])
    elif family == "cat_eye":
        material = rng.choice(["acetate_medium", "acetate_thick", "metal_thin"], p=[0.45, 0.4, 0.15])
    elif family in ("round", "oval", "panto"):
        material = rng.choice(["metal_thin", "metal_medium", "acetate_medium", "acetate_thick"],
                              p=[0.35, 0.15, 0.25, 0.25])
    else:
        material = rng.choice(["metal_thin", "metal_medium", "acetate_medium", "acetate_thick"],
                              p=[0.25, 0.12, 0.3, 0.33])
    rim = "half" if family == "half_rim" else ("rimless" if family == "rimless" else "full")
    return rim, material


def rim_thickness(rng, material):
    return {"metal_thin": (0.7, 1.2), "metal_medium": (1.1, 1.8), "acetate_medium": (2.0, 3.4),
            "acetate_thick": (3.2, 5.8), "combination": (0.8, 1.2), "rimless": (0, 0)}[material]


def render_procedural(rng, family, A, B, bridge, R, force=None):
    """Render one procedural frame.  Returns dict with the sprite and geometry.
    force may fix "material" (e.g. "acetate_thick") and "finish" (acetate kind)."""
    force = force or {}
    rim, material = sample_style(rng, family)
    material = force.get("material", material)
    outlines, boxes = frame_outlines(family, rng, A, B, bridge)
    tlo, thi = rim_thickness(rng, material)
    t_rim = rng.uniform(tlo, thi) if thi > 0 else 0.0
    groove = rng.uniform(0.3, 0.6) if rim != "rimless" else 0.0
    ext = max(t_rim, 1.0) + 14.0
    half_w = bridge / 2 + A + ext
    cv = Canvas(-half_w, -B / 2 - max(t_rim, 1) - 8, half_w, B / 2 + max(t_rim, 1) + 6, R)
    light = Light(rng)
    lens_mask = cv.fill_mask(outlines)
    sd = signed_distance(lens_mask)
    gdx, gdy = gradient_dir(sd)
    y_rel = cv.ygrid / (B / 2.0)
    x_abs = np.abs(cv.xgrid)
    temporal = np.clip((x_abs - bridge / 2 - A * 0.5) / (A * 0.5), 0, 1)

    metal_mat = Material("metal", METAL_COLOURS["silver"], 1.0, 0.9, 40)
    if material.startswith("metal") or material == "combination":
        mat, finish = pick_material(rng, "metal")
        metal_mat = mat
    elif material.startswith("acetate"):
        mat, finish = pick_material(rng, "acetate", finish_hint=force.get("finish"))
        metal_mat, _ = pick_material(rng, "metal")
    else:
        mat = None
        metal_mat, finish = pick_material(rng, "metal")
        finish = "rimless_" + finish

    # nothing but the pads may show inside a lens opening
    outside = np.clip(sd + groove * R + 0.5, 0, 1)

    # --- temples and end pieces (behind the rims)
    y_end = -B / 2 + rng.uniform(0.12, 0.3) * B
    temple_len = rng.uniform(3.0, 11.0)
    temple_drop = rng.uniform(-0.5, 2.0)
    for sgn in (-1, 1):
        xo = sgn * (bridge / 2 + A)
        if mat is not None and mat.kind == "acetate":
            h_end = rng.uniform(4.0, 7.0) if sgn < 0 else h_end
            poly = np.array([[xo - sgn * 3.0, y_end - h_end / 2], [xo + sgn * (t_rim + 2.5), y_end - h_end / 2 + 0.3],
                             [xo + sgn * (t_rim + 2.5), y_end + h_end / 2 - 0.3], [xo - sgn * 3.0, y_end + h_end / 2]])
            temple = np.array([[xo + sgn * (t_rim + 2.0), y_end - h_end * 0.4],
                               [xo + sgn * (t_rim + 2.0 + temple_len), y_end - h_end * 0.3 + temple_drop],
                               [xo + sgn * (t_rim + 2.0 + temple_len), y_end + h_end * 0.15 + temple_drop],
                               [xo + sgn * (t_rim + 2.0), y_end + h_end * 0.4]])
            draw_blob(cv, [temple], mat, light, edge_mm=0.8, dark=0.55, clip=outside)
            draw_blob(cv, [poly], mat, light, edge_mm=1.0, clip=outside)
        else:
            rr = rng.uniform(0.55, 0.9) if sgn < 0 else rr
            attach = xo - sgn * (0.5 if rim == "rimless" else 0.0)
            pts = np.array([[attach, y_end], [xo + sgn * (1.5 + t_rim), y_end - 0.2],
                            [xo + sgn * (1.5 + t_rim + temple_len), y_end + temple_drop]])
            draw_wire(cv, pts, rr, metal_mat, light, dark=0.75)
            blk = np.array([[attach - sgn * 1.2, y_end - 1.6], [xo + sgn * (t_rim + 2.2), y_end - 1.3],
                            [xo + sgn * (t_rim + 2.2), y_end + 1.3], [attach - sgn * 1.2, y_end + 1.6]])
            draw_blob(cv, [blk], metal_mat, light, edge_mm=0.5, clip=outside if rim != "rimless" else None)

    # --- nose pads (metal frames, rimless, half rims)
    has_pads = material.startswith("metal") or material in ("combination", "rimless") or \
        (rim == "half" and rng.random() < 0.5)
    if has_pads:
        py = rng.uniform(0.02, 0.22) * B
        px_ = bridge / 2 + rng.uniform(0.8, 2.5)
        sil = Material("acetate", (0.80, 0.82, 0.80), rng.uniform(0.12, 0.3), 0.45, 60,
                       edge_alpha=rng.uniform(0.4, 0.65))
        ang = rng.uniform(12, 30)
        for sgn in (-1, 1):
            c = np.array([sgn * px_, py])
            th = np.radians(90 - sgn * ang)
            e = np.array([[math.cos(a) * rng.uniform(1.2, 1.3), math.sin(a) * 4.5]
                          for a in np.linspace(0, 2 * math.pi, 40, endpoint=False)])
            rot = np.array([[math.cos(th - math.pi / 2), -math.sin(th - math.pi / 2)],
                            [math.sin(th - math.pi / 2), math.cos(th - math.pi / 2)]])
            draw_blob(cv, [c + e @ rot.T], sil, light, edge_mm=0.7)
            arm = np.array([[sgn * (bridge / 2 + 0.3), -0.12 * B],
                            [sgn * (bridge / 2 - 0.8), py - 3.5], c + [0, -2.5]])
            draw_wire(cv, arm, 0.32, metal_mat, light, dark=0.85)

    # --- bridge
    right = outlines[1]
    bridge_y = -B / 2 + rng.uniform(0.12, 0.32) * B
    arch = rng.uniform(0.5, 3.5)
    if mat is not None and mat.kind == "acetate":
        thick = max(t_rim * rng.uniform(0.9, 1.4), 2.5)
        top_y = -B / 2 + rng.uniform(-0.3, 1.0) * t_rim
        bot_y = top_y + thick + rng.uniform(0.5, 4.0)
        xt, xb = nasal_x(right, top_y + 0.5), nasal_x(right, bot_y)
        xs = np.linspace(-1, 1, 25)
        top = np.stack([xs * xt, top_y - 0.4 * arch * (1 - xs ** 2)], 1)
        bot = np.stack([xs[::-1] * xb, bot_y - arch * (1 - xs[::-1] ** 2)], 1)
        bot[:, 1] = np.maximum(bot[:, 1], top[::-1, 1] + thick * 0.8)
        draw_blob(cv, [np.concatenate([top, bot])], mat, light, edge_mm=min(thick * 0.4, 1.5), clip=outside)
    else:
        xe = nasal_x(right, bridge_y)
        xs = np.linspace(-xe, xe, 25)
        ys = bridge_y - arch * (1 - (xs / xe) ** 2)
        draw_wire(cv, np.stack([xs, ys], 1), rng.uniform(0.6, 1.0), metal_mat, light)
        if family == "aviator" or (material.startswith("metal") and rng.random() < 0.15):
            x2 = bridge / 2 + rng.uniform(4, 8)
            y2 = top_y_at(right, x2) + 0.3
            xs2 = np.linspace(-x2, x2, 25)
            ys2 = y2 - rng.uniform(0.3, 1.5) * (1 - (xs2 / x2) ** 2)
            draw_wire(cv, np.stack([xs2, ys2], 1), rng.uniform(0.5, 0.8), metal_mat, light)

    # --- rims
    if rim == "full" and material != "combination":
        k_top = rng.uniform(0.0, 0.5) if mat.kind == "acetate" else 0.0
        k_tmp = rng.uniform(0.0, 0.4) if mat.kind == "acetate" else 0.0
        tmap = t_rim * (1 + k_top * np.clip(-y_rel, 0, 1) + k_tmp * temporal * np.clip(-y_rel + 0.5, 0, 1))
        base = mat.texture(cv, (0, cv.h, 0, cv.w)) if mat.texture is not None else None
        draw_band(cv, sd, gdx, gdy, -groove, tmap - groove, mat, light, base=base)
    elif material == "combination":
        # thin metal rim all round, thick acetate brow on top
        draw_band(cv, sd, gdx, gdy, -groove, t_rim - groove, metal_mat, light)
        brow_mat, finish2 = pick_material(rng, "acetate",
                                          finish_hint=rng.choice(["black", "tortoise", "colour"], p=[0.55, 0.3, 0.15]))
        finish = finish2 + "_brow_" + finish
        cut = rng.uniform(-0.25, 0.05)
        w = np.clip((cut - y_rel) * (B / 2) / 1.5 + 0.5, 0, 1)
        tb = rng.uniform(3.0, 5.5) * (0.5 + 0.5 * np.clip((cut - y_rel) / (1 + cut), 0, 1)) + 0.5
        base = brow_mat.texture(cv, (0, cv.h, 0, cv.w)) if brow_mat.texture is not None else None
        draw_band(cv, sd, gdx, gdy, -groove - 0.6, tb, brow_mat, light, weight=w, base=base)
    elif rim == "half":
        cut = rng.uniform(-0.15, 0.2)
        w = np.clip((cut - y_rel) * (B / 2) / 1.2 + 0.5, 0, 1)
        tmap = t_rim * np.clip((cut - y_rel) * (B / 2) / 3.0, 0.35, 1.0)
        base = mat.texture(cv, (0, cv.h, 0, cv.w)) if mat.texture is not None else None
        draw_band(cv, sd, gdx, gdy, -groove, tmap - groove, mat, light, weight=w, base=base)
        _lens_edge(cv, sd, gdx, gdy, light, rng, weight=1 - w)
    else:
        _lens_edge(cv, sd, gdx, gdy, light, rng)
        # small mounts where bridge and temples hold the lens
        for sgn in (-1, 1):
            for (mx, my) in ((sgn * (nasal_x(outlines[1], bridge_y) + 1.0), bridge_y),
                             (sgn * (bridge / 2 + A - 1.2), y_end)):
                blk = np.array([[mx - 1.2, my - 1.0], [mx + 1.2, my - 1.0], [mx + 1.2, my + 1.0], [mx - 1.2, my + 1.0]])
                draw_blob(cv, [blk], metal_mat, light, edge_mm=0.5)

    return dict(rgb=cv.rgb, a=cv.a, origin=(cv.x0, cv.y0), R=R, outlines=outlines, boxes=boxes,
                family=family, rim=rim, material=material, finish=finish)


def _lens_edge(cv, sd, gdx, gdy, light, rng, weight=None):
    """Edge of an unframed lens: a thin bright bevel and a faint dark line inside."""
    R = cv.R
    sel = (sd > -1.3 * R - 1) & (sd < 0.25 * R + 1)
    if weight is not None:
        sel &= weight > 0
    s = sd[sel]
    glint = np.clip(-(gdx[sel] * light.L[0] + gdy[sel] * light.L[1]), 0, 1)
    a_b = rng.uniform(0.25, 0.55)
    a = np.clip(s + 0.5, 0, 1) * np.clip(-0.45 * R - s + 0.5, 0, 1) * (0.45 + 0.55 * glint) * a_b
    a2 = np.clip(s + 1.3 * R + 0.5, 0, 1) * np.clip(-0.5 * R - s + 0.5, 0, 1) * rng.uniform(0.08, 0.2)
    wv = weight[sel] if weight is not None else None
    if wv is not None:
        a, a2 = a * wv, a2 * wv
    cv.over_sel(sel, np.repeat((a2 * 0.15)[..., None], 3, 1), a2)
    cv.over_sel(sel, np.repeat((a * 0.95)[..., None], 3, 1), a)
    if wv is not None:   # nylon thread of a half rim
        a3 = np.clip(s + 0.5, 0, 1) * np.clip(0.25 * R - s + 0.5, 0, 1) * wv * rng.uniform(0.2, 0.4)
        cv.over_sel(sel, np.repeat((a3 * 0.6)[..., None], 3, 1), a3)
