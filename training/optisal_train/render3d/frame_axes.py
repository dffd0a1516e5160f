"""Front-view axes of a spectacle model, found from its two lenses.

The view looks along the frame's front normal (the mean of the two lens-plane
normals, so wrap and face-form cancel out) and is rolled so that the two lens
box centres are level. Axes are returned as rows of a 3x3 matrix: u (image
right), v (up), w (towards the viewer).
"""
import numpy as np


class AxesError(ValueError):
    pass


def split_lenses(positions, triangles):
    """Split lens triangles into image-left / image-right sets by the gap in x.

    Returns two arrays of triangle row indices. The split is the largest gap
    between triangle-centroid x values near the middle, so it works for any
    lens size and for models not centred on x = 0.
    """
    c = positions[triangles].mean(1)
    xs = np.sort(c[:, 0])
    if xs.size < 2:
        raise AxesError("lens mesh has fewer than two triangles")
    lo, hi = xs[0], xs[-1]
    mid = (xs[:-1] + xs[1:]) / 2
    gaps = np.diff(xs)
    central = (mid > lo + 0.25 * (hi - lo)) & (mid < hi - 0.25 * (hi - lo))
    if not central.any():
        raise AxesError("cannot find the gap between the two lenses")
    cut = mid[central][np.argmax(gaps[central])]
    if gaps[central].max() <= 0:
        raise AxesError("the two lenses touch; no gap between them")
    left = np.nonzero(c[:, 0] < cut)[0]
    right = np.nonzero(c[:, 0] >= cut)[0]
    # two separate lenses do not overlap across the cut; halves of one do
    if positions[triangles[left]][..., 0].max() >= positions[triangles[right]][..., 0].min():
        raise AxesError("lens mesh is not two separate lenses side by side")
    return left, right


def _plane_normal(points, towards):
    centred = points - points.mean(0)
    _, _, vt = np.linalg.svd(centred, full_matrices=False)
    n = vt[2]
    return n if n @ towards >= 0 else -n


def front_axes(lens_pos, lens_tris, up_hint=(0.0, 1.0, 0.0), front_hint=(0.0, 0.0, 1.0)):
    """Axes (3x3, rows u, v, w) for a level front view of the lenses."""
    front_hint = np.asarray(front_hint, dtype=np.float64)
    up_hint = np.asarray(up_hint, dtype=np.float64)
    left, right = split_lenses(lens_pos, lens_tris)
    pts_l = lens_pos[np.unique(lens_tris[left])]
    pts_r = lens_pos[np.unique(lens_tris[right])]
    n = _plane_normal(pts_l, front_hint) + _plane_normal(pts_r, front_hint)
    w = n / np.linalg.norm(n)
    across = pts_r.mean(0) - pts_l.mean(0)
    u = across - (across @ w) * w
    if np.linalg.norm(u) < 1e-9:
        raise AxesError("lens centres lie along the view direction")
    u /= np.linalg.norm(u)
    v = np.cross(w, u)
    if v @ up_hint < 0:   # keep the model's up (flipping u too keeps the axes right-handed)
        u, v = -u, -v
    axes = np.stack([u, v, w])
    # roll about w until the lens box centres are level (boxes move with roll)
    for _ in range(4):
        cl = _box_centre(pts_l @ axes.T)
        cr = _box_centre(pts_r @ axes.T)
        if cr[0] < cl[0]:
            cl, cr = cr, cl
        ang = np.arctan2(cr[1] - cl[1], cr[0] - cl[0])
        if abs(ang) < 1e-9:
            break
        c, s = np.cos(ang), np.sin(ang)
        u2 = c * axes[0] + s * axes[1]
        v2 = -s * axes[0] + c * axes[1]
        axes = np.stack([u2, v2, axes[2]])
    return axes


def _box_centre(p):
    return (p[:, :2].min(0) + p[:, :2].max(0)) / 2
