"""Front-view axes of a spectacle model, found from its two lenses.

The view looks along the frame's front normal (the mean of the two lens-plane
normals, so wrap and face-form cancel out) and is rolled so that the two lens
box centres are level. Axes are returned as rows of a 3x3 matrix: u (image
right), v (up), w (towards the viewer).
"""
import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components


class AxesError(ValueError):
    pass


def split_lenses(positions, triangles):
    """Split lens triangles into image-left / image-right sets.

    Returns two arrays of triangle row indices. First by the gap in x: the
    largest gap between triangle-centroid x values near the middle, so it works
    for any lens size and for models not centred on x = 0. Models whose lenses
    lie side by side along another axis, or whose glass meshes overlap in x
    (wrapped double-sided shells), are split by their connected pieces instead:
    the pieces fall on the two sides of the largest gap along the lenses' own
    long axis (see split_by_pieces).
    """
    try:
        return _split_by_x_gap(positions, triangles)
    except AxesError as first:
        try:
            return split_by_pieces(positions, triangles)
        except AxesError:
            raise first from None


def _split_by_x_gap(positions, triangles):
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


def mesh_pieces(positions, triangles, crease_cos=None):
    """Connected pieces of a triangle mesh, vertices at the same place welded
    (meshes split their vertices along seams). Returns the piece id of every
    triangle, ids 0..n-1. With crease_cos, triangles join only across a shared edge
    where their planes meet at an angle whose cosine (of the normals, either way
    round) is above crease_cos: a glass modelled into its rim's mesh comes apart
    from the rim at the crease of the groove."""
    if not len(triangles):
        return np.zeros(0, np.int64)
    tol = max(float(np.ptp(positions, 0).max()), 1e-12) * 1e-6
    _, weld = np.unique(np.round(positions / tol).astype(np.int64), axis=0, return_inverse=True)
    t = weld.reshape(-1)[triangles]
    if crease_cos is None:
        return _union(len(positions), ((t[:, 0], t[:, 1]), (t[:, 1], t[:, 2])), t[:, 0])
    p = positions[triangles]
    fn = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    fn /= np.maximum(np.linalg.norm(fn, axis=1, keepdims=True), 1e-300)
    edges = np.sort(np.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]]), 1)
    owner = np.tile(np.arange(len(t)), 3)
    key = edges[:, 0] * (int(t.max()) + 1) + edges[:, 1]
    order = np.argsort(key, kind="stable")
    key, owner = key[order], owner[order]
    same = key[1:] == key[:-1]
    a, b = owner[:-1][same], owner[1:][same]
    smooth = np.abs(np.einsum("ij,ij->i", fn[a], fn[b])) > crease_cos
    return _union(len(t), ((a[smooth], b[smooth]),), np.arange(len(t)))


def _union(n, pairs, of):
    """The connected sets of n nodes joined by the (u, v) index arrays in pairs; the ids
    (0..k-1, in the order of each set's lowest node) of the sets holding the nodes `of`."""
    u = np.concatenate([np.asarray(p[0], np.int64) for p in pairs])
    v = np.concatenate([np.asarray(p[1], np.int64) for p in pairs])
    graph = coo_matrix((np.ones(len(u), np.int8), (u, v)), shape=(n, n))
    _, labels = connected_components(graph, directed=False)
    _, ids = np.unique(labels[of], return_inverse=True)
    return ids.reshape(-1)


def split_by_pieces(positions, triangles):
    """Left / right triangle sets of a glass made of separate pieces (one per lens, or
    a front and a back shell per lens): the pieces' centres along the glass's long
    axis (its widest principal direction) fall on the two sides of their largest gap,
    and the two sides must not overlap along that axis."""
    ids = mesh_pieces(positions, triangles)
    if ids.size == 0 or ids.max() < 1:
        raise AxesError("the glass is one piece: not two lenses")
    pts = positions[np.unique(triangles)]
    _, _, vt = np.linalg.svd(pts - pts.mean(0), full_matrices=False)
    d = vt[0]
    proj = positions @ d
    k = ids.max() + 1
    centre = np.array([proj[np.unique(triangles[ids == j])].mean() for j in range(k)])
    order = np.sort(centre)
    cut = order[np.argmax(np.diff(order))] + np.max(np.diff(order)) / 2
    side = centre[ids] >= cut
    left, right = np.nonzero(~side)[0], np.nonzero(side)[0]
    if proj[triangles[left]].max() >= proj[triangles[right]].min():
        raise AxesError("the glass pieces are not two lenses side by side")
    if positions[triangles[left]].mean((0, 1))[0] > positions[triangles[right]].mean((0, 1))[0]:
        left, right = right, left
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
