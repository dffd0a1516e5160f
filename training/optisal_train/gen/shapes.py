"""Lens shapes in millimetres (boxing system) and frame layout.

A lens shape is a closed dense polygon whose axis-aligned bounding box is
exactly A x B mm.  Shapes are designed for the image-right lens (nasal side at
small x, temporal side at large x, y pointing down) and mirrored for the
image-left lens.
"""
import math

import numpy as np

FAMILIES = ["rectangular", "rounded_rect", "oval", "round", "panto", "cat_eye",
            "aviator", "browline", "half_rim", "rimless"]

# (relative weight, B/A range, A range)
FAMILY_PARAMS = {
    "rectangular": (1.2, (0.52, 0.72), (48, 60)),
    "rounded_rect": (1.4, (0.58, 0.82), (46, 58)),
    "oval": (0.8, (0.62, 0.82), (46, 56)),
    "round": (0.8, (0.86, 1.0), (44, 52)),
    "panto": (1.0, (0.78, 0.94), (44, 54)),
    "cat_eye": (0.8, (0.58, 0.78), (48, 58)),
    "aviator": (0.7, (0.80, 0.94), (50, 60)),
    "browline": (0.9, (0.62, 0.82), (46, 56)),
    "half_rim": (0.9, (0.55, 0.78), (48, 58)),
    "rimless": (0.8, (0.55, 0.85), (46, 58)),
}
DENSE = 512
OUTLINE_POINTS = 64


def _superellipse(t, n_top, n_bot, n_side):
    c, s = np.cos(t), np.sin(t)
    ny = np.where(s < 0, n_top, n_bot)
    x = np.sign(c) * np.abs(c) ** (2.0 / n_side)
    y = np.sign(s) * np.abs(s) ** (2.0 / ny)
    return x, y


def _resample_closed(pts, n):
    closed = np.vstack([pts, pts[:1]])
    seg = np.hypot(*np.diff(closed, axis=0).T)
    cum = np.concatenate([[0], np.cumsum(seg)])
    u = np.linspace(0, cum[-1], n, endpoint=False)
    return np.stack([np.interp(u, cum, closed[:, 0]), np.interp(u, cum, closed[:, 1])], 1)


def fit_box(pts, x0, y0, w, h):
    """Affinely map pts so that their bounding box is exactly [x0,x0+w]x[y0,y0+h]."""
    mn, mx = pts.min(0), pts.max(0)
    out = (pts - mn) / (mx - mn) * np.array([w, h]) + np.array([x0, y0])
    return out


def lens_shape(family, rng, A, B):
    """Dense outline (DENSE x 2) of the image-right lens in [0,A]x[-B/2,B/2]."""
    t = np.linspace(0, 2 * math.pi, 4 * DENSE, endpoint=False)
    if family == "rectangular":
        n = rng.uniform(5.0, 10.0)
        x, y = _superellipse(t, n, n, n)
    elif family in ("rounded_rect", "browline", "half_rim"):
        n = rng.uniform(3.0, 4.6)
        x, y = _superellipse(t, n * rng.uniform(1.0, 1.4), n, n)
    elif family == "oval":
        x, y = _superellipse(t, rng.uniform(2.0, 2.6), rng.uniform(2.0, 2.4), rng.uniform(2.0, 2.6))
    elif family == "round":
        n = rng.uniform(2.0, 2.25)
        x, y = _superellipse(t, n, n, n)
    elif family == "panto":
        x, y = _superellipse(t, rng.uniform(3.2, 5.0), rng.uniform(2.0, 2.3), rng.uniform(2.3, 3.0))
        # the nasal-top corner is cut back, the bottom is round
        x = x + 0.12 * np.clip(-y, 0, 1) * (x < 0) * np.abs(x)
    elif family == "cat_eye":
        x, y = _superellipse(t, rng.uniform(3.0, 4.5), rng.uniform(2.0, 2.6), rng.uniform(2.4, 3.4))
        lift = rng.uniform(0.25, 0.55)
        # temporal-top corner swept up and out, bottom rising towards the temple
        y = y - lift * np.clip(x, 0, 1) ** 2 * (y < 0.2)
        y = y - 0.18 * np.clip(x, 0, 1) * (y > 0)
    elif family == "aviator":
        x, y = _superellipse(t, rng.uniform(2.8, 4.0), rng.uniform(1.9, 2.2), rng.uniform(2.2, 2.8))
        # teardrop: wide flat top, bottom drops towards the nose
        x = x * (1 + 0.10 * np.clip(-y, 0, 1))
        x = x - rng.uniform(0.15, 0.3) * np.clip(y, 0, 1) ** 1.5
        y = y + 0.12 * np.clip(-x, 0, 1) * (y > 0)
    elif family == "rimless":
        sub = rng.choice(["rectangular", "oval", "rounded_rect", "round"])
        return lens_shape(sub, rng, A, B)
    else:
        raise ValueError(family)
    pts = np.stack([x, y], 1)
    pts = _resample_closed(pts, DENSE)
    return fit_box(pts, 0.0, -B / 2.0, float(A), float(B))


def pick_indices(pts_list, n=OUTLINE_POINTS):
    """n indices spread along a dense outline that include the extreme points of
    every given version of it (e.g. the level and the rotated one), so that the
    bounding box of the kept points equals that of the dense outline."""
    m = len(pts_list[0])
    forced = set()
    for p in pts_list:
        for k in range(2):
            forced.add(int(np.argmin(p[:, k])))
            forced.add(int(np.argmax(p[:, k])))
    base = np.linspace(0, m, n, endpoint=False).round().astype(int) % m
    idx = list(base)
    for f in forced:
        if f in idx:
            continue
        # replace the nearest non-forced base index
        d = [min(abs(i - f), m - abs(i - f)) if i not in forced else 10 ** 9 for i in idx]
        idx[int(np.argmin(d))] = f
    return sorted(set(idx))[:n] if len(set(idx)) >= n else sorted(set(idx))


def frame_outlines(family, rng, A, B, bridge):
    """Both dense outlines in frame millimetres (origin at the bridge centre,
    image-left lens first) and the two lens boxes [x, y, w, h]."""
    right = lens_shape(family, rng, A, B)
    right = right + np.array([bridge / 2.0, 0.0])
    left = right * np.array([-1.0, 1.0])
    boxes = [[-bridge / 2.0 - A, -B / 2.0, float(A), float(B)],
             [bridge / 2.0, -B / 2.0, float(A), float(B)]]
    return [left, right], boxes
