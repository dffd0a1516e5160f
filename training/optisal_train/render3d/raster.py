"""Vectorised z-buffer triangle rasteriser producing a visibility buffer.

Screen convention: x to the right, y down, pixel (row i, column j) sampled at
its centre (j + 0.5, i + 0.5). Depth grows away from the viewer; the nearest
fragment wins. The buffer stores, per pixel, the triangle id and two
barycentric weights so that any vertex attribute can be interpolated later.
"""
import numpy as np

_MAX_FRAGMENTS = 3_000_000  # fragments examined per batch (memory bound)
_EDGE_EPS = 1e-6            # inclusive edges: no cracks between neighbours


def _size_steps(limit=1 << 16):
    out, k = [1, 2, 3], 3
    while k < limit:
        k = int(np.ceil(k * 1.5))
        out.append(k)
    return np.array(out, dtype=np.int64)


_SIZES = _size_steps()


class VisBuffer:
    def __init__(self, height, width):
        self.height, self.width = height, width
        self.depth = np.full(height * width, np.inf, dtype=np.float64)
        self.tri = np.full(height * width, -1, dtype=np.int64)
        self.l1 = np.zeros(height * width, dtype=np.float32)
        self.l2 = np.zeros(height * width, dtype=np.float32)

    def covered(self):
        return (self.tri >= 0).reshape(self.height, self.width)


def rasterize(screen, triangles, height, width, buf=None, max_depth=np.inf):
    """Rasterise triangles into a VisBuffer (created when buf is None).

    screen: (V, 3) float, columns x, y (pixels) and depth.
    triangles: (T, 3) vertex indices; the ids stored in the buffer are row
    numbers of this array.
    max_depth: fragments farther than this are discarded (a clipping plane).
    """
    if buf is None:
        buf = VisBuffer(height, width)
    elif (buf.height, buf.width) != (height, width):
        raise ValueError("buffer size does not match the requested raster")
    tri = np.asarray(triangles, dtype=np.int64)
    if tri.size == 0:
        return buf
    p0, p1, p2 = screen[tri[:, 0]], screen[tri[:, 1]], screen[tri[:, 2]]
    ex1, ey1 = p1[:, 0] - p0[:, 0], p1[:, 1] - p0[:, 1]
    ex2, ey2 = p2[:, 0] - p0[:, 0], p2[:, 1] - p0[:, 1]
    det = ex1 * ey2 - ex2 * ey1
    xs = np.stack([p0[:, 0], p1[:, 0], p2[:, 0]], 1)
    ys = np.stack([p0[:, 1], p1[:, 1], p2[:, 1]], 1)
    j0 = np.maximum(np.ceil(xs.min(1) - 0.5), 0).astype(np.int64)
    j1 = np.minimum(np.floor(xs.max(1) - 0.5), width - 1).astype(np.int64)
    i0 = np.maximum(np.ceil(ys.min(1) - 0.5), 0).astype(np.int64)
    i1 = np.minimum(np.floor(ys.max(1) - 0.5), height - 1).astype(np.int64)
    bw, bh = j1 - j0 + 1, i1 - i0 + 1
    keep = (bw > 0) & (bh > 0) & (np.abs(det) > 1e-12) & np.isfinite(det)
    ids = np.nonzero(keep)[0]
    if ids.size == 0:
        return buf
    # bucket by bounding-box width and height (steps of about 1.5x) so the
    # candidate grids of a batch are mostly inside their triangles
    kw = _SIZES[np.searchsorted(_SIZES, bw[ids])]
    kh = _SIZES[np.searchsorted(_SIZES, bh[ids])]
    key = kw * (_SIZES[-1] + 1) + kh
    for kk in np.unique(key):
        sel = ids[key == kk]
        gw, gh = int(kw[key == kk][0]), int(kh[key == kk][0])
        if gw * gh > _MAX_FRAGMENTS // 4:
            for t in sel:   # huge triangles: one at a time, in row strips
                _raster_big(t, j0, j1, i0, i1, p0, ex1, ey1, ex2, ey2, det,
                            p1, p2, buf, max_depth)
            continue
        per = max(1, _MAX_FRAGMENTS // (gw * gh))
        oy, ox = np.divmod(np.arange(gw * gh, dtype=np.int32), gw)
        for s in range(0, sel.size, per):
            t = sel[s:s + per]
            jj = j0[t, None] + ox[None, :]
            ii = i0[t, None] + oy[None, :]
            valid = (ox[None, :] < bw[t, None]) & (oy[None, :] < bh[t, None])
            _resolve(t[:, None], jj, ii, valid, p0, ex1, ey1, ex2, ey2, det,
                     p1, p2, buf, max_depth)
    return buf


def _raster_big(t, j0, j1, i0, i1, p0, ex1, ey1, ex2, ey2, det, p1, p2, buf, max_depth):
    cols = np.arange(j0[t], j1[t] + 1, dtype=np.int64)
    rows_per = max(1, _MAX_FRAGMENTS // cols.size)
    for r in range(i0[t], i1[t] + 1, rows_per):
        rows = np.arange(r, min(r + rows_per, i1[t] + 1), dtype=np.int64)
        ii, jj = np.meshgrid(rows, cols, indexing="ij")
        ii, jj = ii.reshape(1, -1), jj.reshape(1, -1)
        _resolve(np.array([[t]]), jj, ii, np.ones_like(ii, dtype=bool), p0, ex1, ey1,
                 ex2, ey2, det, p1, p2, buf, max_depth)


def _resolve(t, jj, ii, valid, p0, ex1, ey1, ex2, ey2, det, p1, p2, buf, max_depth):
    # positions relative to the first vertex are small, so float32 keeps
    # sub-1e-3 pixel accuracy while halving the memory traffic
    f = np.float32
    px = (jj - (p0[t, 0] - 0.5)).astype(f)
    py = (ii - (p0[t, 1] - 0.5)).astype(f)
    inv = (1.0 / det[t])
    l1 = (px * (ey2[t] * inv).astype(f) - py * (ex2[t] * inv).astype(f))
    l2 = (py * (ex1[t] * inv).astype(f) - px * (ey1[t] * inv).astype(f))
    l0 = 1 - l1 - l2
    inside = valid & (l0 >= -_EDGE_EPS) & (l1 >= -_EDGE_EPS) & (l2 >= -_EDGE_EPS)
    if not inside.any():
        return
    # depth only for the fragments that are inside (in float64)
    tt = np.broadcast_to(t, inside.shape)[inside]
    l1, l2 = l1[inside], l2[inside]
    z = p0[tt, 2] + l1 * (p1[tt, 2] - p0[tt, 2]) + l2 * (p2[tt, 2] - p0[tt, 2])
    keep = z <= max_depth
    tt, l1, l2, z = tt[keep], l1[keep], l2[keep], z[keep]
    pix = (ii * buf.width + jj)[inside][keep]
    if pix.size == 0:
        return
    order = np.lexsort((z, pix))
    pix_s = pix[order]
    first = np.ones(pix_s.size, dtype=bool)
    first[1:] = pix_s[1:] != pix_s[:-1]
    win = order[first]
    pw = pix[win]
    closer = z[win] < buf.depth[pw]
    win, pw = win[closer], pw[closer]
    buf.depth[pw] = z[win]
    buf.tri[pw] = tt[win]
    buf.l1[pw] = l1[win]
    buf.l2[pw] = l2[win]
