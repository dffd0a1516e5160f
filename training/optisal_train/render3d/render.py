"""Render the glTF spectacle models front-on into RGBA frame sprites with
exactly known lens apertures.

For every model: glasses-XX.png (RGBA, straight alpha, lens glass removed),
glasses-XX_lens.png (255 inside each lens aperture), glasses-XX.json (scale,
lens outlines and boxes in sprite pixels, A/B/bridge in mm, credit). Then an
empty DONE file, and optionally a contact sheet.

Sprite pixel coordinates follow OpenCV: the centre of pixel (row r, col c)
is at x = c, y = r.

    /usr/bin/python3 -m optisal_train.render3d.render --out CACHE/frames3d
"""
import argparse
import json
import os
import re
import sys
import time

import cv2
import numpy as np

from .. import paths
from . import shading
from .frame_axes import front_axes, mesh_pieces, split_lenses
from .gltf import GltfScene, Primitive
from .raster import rasterize

DATA = paths.FRAMES_3D
OUTLINE_POINTS = 64

# Per-model choices, made after inspecting each model's meshes and materials:
#   lens       node holding the lens glass (both lenses in one mesh)
#   A_mm       lens width; sets the model's scale (glTF units are arbitrary),
#              chosen so the whole front is a realistic 133-145 mm wide
#   translucent  nodes drawn as see-through plastic (nose pads)
#   temple_cut depth behind the rearmost lens point, in units of A, beyond
#              which geometry is dropped: from the front only the hinge ends
#              of the temples show, the rest lies along the side of the head
MODELS = {
    "glasses-01": dict(lens="Object_9", A_mm=55, sunglasses=True, rim="full",
                       material="acetate_thick", temple_cut=0.12),
    "glasses-03": dict(lens="Object_5", A_mm=54, sunglasses=False, rim="full",
                       material="acetate_thick", temple_cut=0.15),
    "glasses-04": dict(lens="Object_14", A_mm=51, sunglasses=True, rim="full",
                       material="acetate_thick", temple_cut=0.15),
    "glasses-05": dict(lens="Aviators_Glass tinted_0", A_mm=54, sunglasses=True,
                       rim="full", material="metal_thin", temple_cut=0.15,
                       translucent=["Aviators_Transparent_0"]),
    "glasses-06": dict(lens="Object_4", A_mm=60, sunglasses=False, rim="half",
                       material="metal_thin", temple_cut=0.15),
    "glasses-07": dict(lens="Object_6", A_mm=48, sunglasses=False, rim="full",
                       material="acetate_thick", temple_cut=0.15),
}


# The second batch (DATA/frames-3d-more, glb and glTF, some with WebP textures), sprites
# named glasses-<folder>. Their lens glass is a node of its own, a material of its own
# (lens="material:NAME"), or a part of the frame's own mesh found among its connected
# pieces, or among the pieces of the mesh cut at its creases (lens="pieces"); A_mm None: the lens width that makes the whole front FRONT_MM
# wide; drop: nodes left out (not part of a frame). Left out, and why:
MORE_SKIPPED = {
    "chunky-rect-ed": "the glass is one narrow strip across both eyes, not two lenses",
    "rect-sport-jw": "the whole frame, glass included, is one mesh; cut at its creases only the glass's "
                     "front faces come apart, the rest of the glass stays fused into the frame",
    "shield-wrap-in": "a shield: its two glass halves meet at the nose, no bridge between two lenses",
    "wayfarer-tb": "the whole frame, glass included, is one mesh (four copies of it) with no crease "
                   "between glass and rim",
}
MORE_DATA = os.path.join(paths.DATA, "frames-3d-more")
FRONT_MM = 138.0
MORE_MODELS = {
    "bat-wrap-dcs": dict(lens="Object_2", sunglasses=True, rim="full", material="metal_thin"),
    "catwrap-dcs": dict(lens="material:GlassShade2.001", sunglasses=True, rim="full", material="metal_thin"),
    "halfrim-metal-na": dict(lens="Object_8", sunglasses=False, rim="half", material="metal_thin"),
    "rect-acetate-av": dict(lens="glass_glass_0", sunglasses=False, rim="full", material="acetate_thick"),
    "rect-shield-ta": dict(lens="Glasses_Lenses_0", sunglasses=False, rim="full", material="acetate_thick"),
    "round-metal-an": dict(lens="material:3_Cargobike_BoxGlass3", sunglasses=False, rim="full",
                           material="metal_thin"),
    "round-wire-aj": dict(lens="Object_4", sunglasses=False, rim="full", material="metal_thin"),
    "square-doublebridge-po": dict(lens="Object_20", sunglasses=True, rim="full", material="acetate_thick"),
    "square-thick-aby": dict(lens="material:GLASS", sunglasses=True, rim="full", material="acetate_thick"),
    "wayfarer-blue-at": dict(lens="Object_11", sunglasses=False, rim="full", material="acetate_thick"),
    "wayfarer-js": dict(lens="Verres_VerresBJ_0", sunglasses=False, rim="full", material="acetate_thick"),
    # the glass is a part of the frame's own mesh: found among its connected pieces
    "aviator-metal-ls": dict(lens="pieces", sunglasses=True, rim="full", material="metal_thin"),
    "browline-dd": dict(lens="pieces", sunglasses=True, rim="full", material="metal_thin"),
    "cateye-metal-la": dict(lens="pieces", sunglasses=False, rim="half", material="metal_thin"),
    "navigator-metal-r3": dict(lens="pieces", sunglasses=False, rim="full", material="metal_thin"),
    "panto-keyhole-dd": dict(lens="pieces", sunglasses=False, rim="full", material="acetate_thick"),
    "square-smart-pr": dict(lens="pieces", sunglasses=False, rim="full", material="acetate_thick",
                            drop=["Object_18", "Object_20", "Object_22", "Object_24"]),
    "xmetal-sport-ra": dict(lens="pieces", sunglasses=True, rim="full", material="metal_thin"),
}
for _cfg in MORE_MODELS.values():
    _cfg.setdefault("A_mm", None)
    _cfg.setdefault("temple_cut", 0.15)
    _cfg.setdefault("front", "auto")


class ModelError(RuntimeError):
    pass


def model_file(folder):
    """The model in a folder: scene.gltf, else its one .glb or .gltf file."""
    if os.path.exists(os.path.join(folder, "scene.gltf")):
        return os.path.join(folder, "scene.gltf")
    found = sorted(f for f in os.listdir(folder) if f.endswith((".glb", ".gltf")))
    if len(found) != 1:
        raise ModelError(f"{folder}: expected one .glb or .gltf file, found {found}")
    return os.path.join(folder, found[0])


def select_lens(prims, lens):
    """The lens glass as one primitive, and the primitives left for the frame: the node
    named `lens`, every primitive of the material named after 'material:' (merged), or
    with lens="pieces" the glass found among the frame's own connected pieces
    (glass_pieces)."""
    if lens == "pieces":
        return glass_pieces(prims)
    if lens.startswith("material:"):
        sel = [p for p in prims if p.material.name == lens[len("material:"):]]
    else:
        sel = [p for p in prims if p.node_name == lens]
    if not sel or (len(sel) > 1 and not lens.startswith("material:")):
        raise ModelError(f"lens {lens!r} not found exactly once")
    rest = [p for p in prims if not any(p is q for q in sel)]
    if len(sel) == 1:
        return sel[0], rest
    return _merged(sel, [p.triangles for p in sel]), rest


def _merged(prims, tris_each):
    """One primitive of the given triangles of several primitives (positions only)."""
    base, tris = 0, []
    for p, t in zip(prims, tris_each):
        tris.append(t + base)
        base += len(p.positions)
    return Primitive(prims[0].mesh_name, prims[0].node_name, np.vstack([p.positions for p in prims]),
                     None, None, np.vstack(tris), prims[0].material)


def _plate(pos, tris, grid=48):
    """Extents (long, short, thickness) of a mesh piece along its principal axes, its
    centre, and whether it is a filled plate seen along its thinnest axis: covering
    most of its own box and its middle (a lens; a rim loop leaves its middle empty)."""
    q = pos[np.unique(tris)]
    c = q.mean(0)
    _, _, vt = np.linalg.svd(q - c, full_matrices=False)
    uvw = (pos - c) @ vt.T
    ext = np.ptp(uvw[np.unique(tris)], 0)
    if ext[1] <= 0:
        return ext, c, False
    lo = uvw[np.unique(tris)][:, :2].min(0)
    xy = (uvw[:, :2] - lo) / ext[:2] * (grid - 1)
    img = np.zeros((grid, grid), np.uint8)
    for tri in np.round(xy[tris] * 16).astype(np.int32):   # one by one: a list of polygons fills even-odd
        cv2.fillConvexPoly(img, tri, 1, cv2.LINE_8, 4)
    m = grid // 2
    mid = img[m - 3:m + 4, m - 3:m + 4].mean()
    flat = ext[2] < 0.4 * ext[1] and ext[0] < 3.5 * ext[1]
    return ext, c, bool(flat and img.mean() > 0.55 and mid > 0.9)


def glass_pieces(prims):
    """Lens glass modelled inside the frame's own mesh: of the connected pieces of the
    whole model, the pair of filled plates alike in size lying side by side (the
    largest such pair), with any further plates stacked on either (a front and a back
    shell); where the glass is joined to its rim, the pieces are those of the mesh cut
    at its creases. Returns (the glass as one primitive, the frame primitives without it)."""
    whole = _merged(prims, [p.triangles for p in prims])
    owner = np.concatenate([np.full(len(p.triangles), i) for i, p in enumerate(prims)])
    found = []
    for crease in (None, CREASE_COS):
        try:
            found.append(_glass_of(whole, mesh_pieces(whole.positions, whole.triangles, crease)))
        except ModelError:
            found.append(None)
    glass, cut = found
    if glass is None and cut is None:
        raise ModelError("no pair of lens plates among the model's pieces")
    # a glass joined to its rim comes apart at the crease of the groove: then the whole
    # pieces are glass and rim together, and the glass cut at the creases lies inside them,
    # lower by the rim; a glass of its own cut at its creases keeps its height
    if glass is None or (cut is not None and not (cut & ~glass).any()
                         and _height(whole, cut) < 0.97 * _height(whole, glass)):
        glass = cut
    used, tris = np.unique(whole.triangles[glass], return_inverse=True)
    lens = Primitive("glass", "glass", whole.positions[used], None, None, tris.reshape(-1, 3),
                     prims[0].material)
    rest = []
    for i, p in enumerate(prims):
        keep = ~glass[owner == i]
        if keep.any():
            rest.append(Primitive(p.mesh_name, p.node_name, p.positions, p.normals, p.uvs,
                                  p.triangles[keep], p.material))
    return lens, rest


CREASE_COS = 0.5     # surfaces meeting at more than 60 degrees are apart


def _height(mesh, sel):
    """The middle one of the extents of the selected triangles' vertices along x, y, z."""
    return float(np.sort(np.ptp(mesh.positions[np.unique(mesh.triangles[sel])], 0))[1])


def _glass_of(whole, ids):
    """Which triangles are glass, given each triangle's piece id (see glass_pieces)."""
    plates = []
    for j in range(ids.max() + 1 if ids.size else 0):
        t = whole.triangles[ids == j]
        if len(t) >= 8:
            ext, c, filled = _plate(whole.positions, t)
            if filled:
                plates.append((j, ext, c))
    best, score = None, 0.0
    for a in range(len(plates)):
        for b in range(a + 1, len(plates)):
            (ja, ea, ca), (jb, eb, cb) = plates[a], plates[b]
            alike = np.all(np.abs(ea[:2] - eb[:2]) <= 0.1 * np.maximum(ea[:2], eb[:2]))
            apart = ea[0] <= np.linalg.norm(ca - cb) <= 3 * ea[0]
            if alike and apart and ea[0] * ea[1] > score:
                best, score = (plates[a], plates[b]), ea[0] * ea[1]
    if best is None:
        raise ModelError("no pair of lens plates among the model's pieces")
    chosen = set()
    for j0, e0, c0 in best:
        for j, e, c in plates:
            if np.linalg.norm(c - c0) < 0.2 * e0[0] and np.all(np.abs(e[:2] - e0[:2]) <= 0.15 * e0[:2]):
                chosen.add(j)
    return np.isin(ids, sorted(chosen))


def read_credit(folder):
    text = open(os.path.join(folder, "license.txt"), encoding="utf-8").read()
    m = re.search(r"^(This work is based on .*)$", text, re.M)
    if not m:
        raise ModelError(f"{folder}/license.txt has no credit line")
    info = {k: v.strip() for k, v in re.findall(r"^\* (\w[\w ]*):\s*(.*)$", text, re.M)}
    return m.group(1).strip(), info


class Mesh:
    """Concatenated triangles of several primitives, with per-triangle
    material ids, in view space."""

    def __init__(self, prims, axes, materials):
        pos, nrm, uv, tris, mat = [], [], [], [], []
        base = 0
        for p in prims:
            pos.append(p.positions @ axes.T)
            if p.normals is not None:
                nrm.append(p.normals @ axes.T)
            else:
                nrm.append(_vertex_normals(p.positions, p.triangles) @ axes.T)
            uv.append(p.uvs if p.uvs is not None else np.zeros((len(p.positions), 2)))
            tris.append(p.triangles + base)
            mat.append(np.full(len(p.triangles), _index_of(materials, p.material)))
            base += len(p.positions)
        self.pos = np.vstack(pos) if pos else np.zeros((0, 3))
        self.nrm = np.vstack(nrm) if nrm else np.zeros((0, 3))
        self.uv = np.vstack(uv) if uv else np.zeros((0, 2))
        self.tris = np.vstack(tris) if tris else np.zeros((0, 3), np.int64)
        self.mat = np.concatenate(mat) if mat else np.zeros(0, np.int64)
        self.materials = materials


def _index_of(items, obj):
    for i, it in enumerate(items):
        if it is obj:
            return i
    raise KeyError("material not in list")


def _vertex_normals(pos, tris):
    fn = np.cross(pos[tris[:, 1]] - pos[tris[:, 0]], pos[tris[:, 2]] - pos[tris[:, 0]])
    vn = np.zeros_like(pos)
    for k in range(3):
        np.add.at(vn, tris[:, k], fn)
    return vn / np.maximum(np.linalg.norm(vn, axis=1, keepdims=True), 1e-12)


def shade_buffer(buf, mesh):
    """Linear RGB and alpha for every covered pixel of a visibility buffer.
    Returns (pixel indices, rgb (N,3), alpha (N,))."""
    pix = np.nonzero(buf.tri >= 0)[0]
    t = buf.tri[pix]
    l1, l2 = buf.l1[pix][:, None].astype(np.float64), buf.l2[pix][:, None].astype(np.float64)
    l0 = 1 - l1 - l2
    v = mesh.tris[t]
    n = mesh.nrm[v[:, 0]] * l0 + mesh.nrm[v[:, 1]] * l1 + mesh.nrm[v[:, 2]] * l2
    uv = mesh.uv[v[:, 0]] * l0 + mesh.uv[v[:, 1]] * l1 + mesh.uv[v[:, 2]] * l2
    base = np.zeros((pix.size, 4))
    metal = np.zeros(pix.size)
    rough = np.zeros(pix.size)
    mids = mesh.mat[t]
    for mi, m in enumerate(mesh.materials):
        s = mids == mi
        if not s.any():
            continue
        col = np.tile(m.base_color, (s.sum(), 1))
        if m.base_texture is not None:
            col = col * shading.sample_bilinear(m.base_texture, uv[s])
        base[s] = col
        metal[s], rough[s] = m.metallic, m.roughness
        if m.mr_texture is not None:
            mr = shading.sample_bilinear(m.mr_texture, uv[s])
            rough[s] *= mr[:, 1]
            metal[s] *= mr[:, 2]
        if m.alpha_mode != "BLEND":
            base[s, 3] = 1.0
    rgb = shading.shade(n, base[:, :3], np.clip(metal, 0, 1), np.clip(rough, 0, 1))
    return pix, rgb, np.clip(base[:, 3], 0, 1)


def resample_closed(contour, n):
    """n points along a closed polyline, spaced evenly by arc length, always
    including its leftmost, rightmost, topmost and bottommost points so the
    bounding box of the samples equals that of the contour."""
    c = np.asarray(contour, dtype=np.float64)
    seg = np.linalg.norm(np.roll(c, -1, 0) - c, axis=1)
    cum = np.concatenate([[0], np.cumsum(seg)])
    total = cum[-1]
    if total <= 0:
        raise ModelError("degenerate lens outline")
    keys = sorted({int(np.argmin(c[:, 0])), int(np.argmax(c[:, 0])),
                   int(np.argmin(c[:, 1])), int(np.argmax(c[:, 1]))})
    # distribute the remaining samples over the arcs between the key points
    arcs = []
    for a, k in enumerate(keys):
        nxt = keys[(a + 1) % len(keys)]
        start, end = cum[k], cum[nxt] if nxt > k else cum[nxt] + total
        if len(keys) == 1:
            end = start + total
        arcs.append((start, end))
    free = n - len(keys)
    lengths = np.array([e - s for s, e in arcs])
    share = np.floor(lengths / lengths.sum() * free).astype(int)
    for i in np.argsort(-(lengths / lengths.sum() * free - share))[:free - share.sum()]:
        share[i] += 1
    ts = []
    for (s, e), k in zip(arcs, share):
        ts.extend(s + (e - s) * np.arange(k + 1) / (k + 1))
    ts = np.mod(np.array(ts), total)
    xs = np.interp(ts, cum, np.concatenate([c[:, 0], c[:1, 0]]))
    ys = np.interp(ts, cum, np.concatenate([c[:, 1], c[:1, 1]]))
    return np.stack([xs, ys], 1)


def lens_outline(mask_ss, ss):
    """Outer contour of a supersampled lens mask, in sprite pixel coordinates,
    and the filled mask it encloses (supersampled)."""
    cnts, _ = cv2.findContours(mask_ss.astype(np.uint8), cv2.RETR_EXTERNAL,
                               cv2.CHAIN_APPROX_NONE)
    if not cnts:
        raise ModelError("lens covers no pixels")
    c = max(cnts, key=cv2.contourArea)
    filled = np.zeros_like(mask_ss, dtype=np.uint8)
    cv2.drawContours(filled, [c], -1, 1, thickness=cv2.FILLED)
    pts = c[:, 0, :].astype(np.float64)
    # contour points are centres of boundary samples; move to sprite pixels
    pts = (pts + 0.5) / ss - 0.5
    return pts, filled


def downsample_mean(img, ss):
    h, w = img.shape[0] // ss, img.shape[1] // ss
    img = img[:h * ss, :w * ss]
    shp = (h, ss, w, ss) + img.shape[2:]
    return img.reshape(shp).mean(axis=(1, 3))


def render_model(folder, name, cfg, out_dir, px_per_mm=25.0, ss=3, margin_mm=3.0, log=print):
    """Render the model in folder (scene.gltf + license.txt) to out_dir/name.*"""
    t0 = time.time()
    credit, info = read_credit(folder)
    scene = GltfScene(model_file(folder))
    prims = scene.primitives()
    prims = [p for p in prims if p.node_name not in cfg.get("drop", [])]
    try:
        lens, rest = select_lens(prims, cfg["lens"])
    except ModelError as e:
        raise ModelError(f"{name}: {e}") from None
    translucent = [p for p in rest if p.node_name in cfg.get("translucent", [])]
    frame = [p for p in rest if not any(p is q for q in translucent)]
    if not frame:
        raise ModelError(f"{name}: no frame geometry besides the lens")

    hint = (0.0, 0.0, 1.0)
    if cfg.get("front") == "auto":   # the front faces away from the temples, whichever axis that is
        hint = lens.positions.mean(0) - np.vstack([p.positions for p in prims]).mean(0)
    axes = front_axes(lens.positions, lens.triangles, front_hint=hint)
    left_t, right_t = split_lenses(lens.positions, lens.triangles)
    lq = lens.positions @ axes.T
    boxes_u = []
    for sel in (left_t, right_t):
        q = lq[np.unique(lens.triangles[sel])]
        boxes_u.append((q.min(0), q.max(0)))
    if boxes_u[0][0][0] > boxes_u[1][0][0]:
        left_t, right_t = right_t, left_t
        boxes_u.reverse()
    a_units = np.mean([b[1][0] - b[0][0] for b in boxes_u])
    b_units = np.mean([b[1][1] - b[0][1] for b in boxes_u])
    if cfg["A_mm"] is None:   # the lens width that makes the front FRONT_MM wide
        fq = np.vstack([p.positions for p in frame]) @ axes.T
        front = fq[fq[:, 2] >= lq[:, 2].min() - 0.05 * a_units]
        cfg = dict(cfg, A_mm=int(round(FRONT_MM * a_units / np.ptp(front[:, 0]))))
    mm_per_unit = cfg["A_mm"] / a_units
    b_mm_true = b_units * mm_per_unit
    b_int = int(round(b_mm_true))
    y_stretch = b_int / b_mm_true   # < 1.3 %: makes B a whole number of mm
    cut_w = lq[:, 2].min() - cfg["temple_cut"] * a_units
    max_depth = -cut_w

    materials = []
    for p in prims:
        if not any(m is p.material for m in materials):
            materials.append(p.material)
    fmesh = Mesh(frame, axes, materials)
    tmesh = Mesh(translucent, axes, materials)
    lmesh = Mesh([lens], axes, materials)

    # canvas: everything in front of the temple cut, plus a margin
    kept = np.vstack([fmesh.pos[fmesh.pos[:, 2] >= cut_w], lmesh.pos] +
                     ([tmesh.pos] if len(tmesh.pos) else []))
    s = px_per_mm * mm_per_unit          # sprite pixels per model unit
    umin, umax = kept[:, 0].min(), kept[:, 0].max()
    vmin, vmax = kept[:, 1].min(), kept[:, 1].max()
    margin = margin_mm * px_per_mm
    width = int(np.ceil((umax - umin) * s + 2 * margin))
    height = int(np.ceil((vmax - vmin) * s * y_stretch + 2 * margin))
    W, H = width * ss, height * ss

    def to_screen(pos):
        x = ((pos[:, 0] - umin) * s + margin) * ss
        y = ((vmax - pos[:, 1]) * s * y_stretch + margin) * ss
        return np.stack([x, y, -pos[:, 2]], 1)

    # lens apertures first: the glass edge is drawn under the frame
    lscreen = to_screen(lmesh.pos)
    outlines, boxes, filled_ss = [], [], []
    lens_mask = np.zeros((height, width), np.uint8)
    for sel in (left_t, right_t):
        lb = rasterize(lscreen, lmesh.tris[sel], H, W)
        pts, filled = lens_outline(lb.covered(), ss)
        del lb
        filled_ss.append(filled)
        cover = downsample_mean(filled.astype(np.float32), ss)
        lens_mask[cover >= 0.5] = 255
        o = resample_closed(pts, OUTLINE_POINTS)
        outlines.append(o)
        x0, y0 = o.min(0)
        x1, y1 = o.max(0)
        boxes.append([x0, y0, x1 - x0, y1 - y0])
    boxes = np.array(boxes)

    fbuf = rasterize(to_screen(fmesh.pos), fmesh.tris, H, W, max_depth=max_depth)
    pix, rgb, alpha = shade_buffer(fbuf, fmesh)
    premul = np.zeros((H * W, 4))
    premul[pix, :3] = rgb * alpha[:, None]
    premul[pix, 3] = alpha
    if len(tmesh.tris):
        tbuf = rasterize(to_screen(tmesh.pos), tmesh.tris, H, W, max_depth=max_depth)
        tpix, trgb, _ = shade_buffer(tbuf, tmesh)
        front = tbuf.depth[tpix] < fbuf.depth[tpix]
        tpix, trgb = tpix[front], trgb[front]
        ta = 0.45   # clear plastic pads: visible, but the skin shows through
        premul[tpix, :3] = trgb * ta + premul[tpix, :3] * (1 - ta)
        premul[tpix, 3] = ta + premul[tpix, 3] * (1 - ta)
        del tbuf
    del fbuf
    premul = premul.reshape(H, W, 4)
    edge = lens_edge(filled_ss, px_per_mm * ss)
    premul += edge * (1 - premul[:, :, 3:4])
    premul = downsample_mean(premul, ss)
    a = premul[:, :, 3]
    col = premul[:, :, :3] / np.maximum(a, 1e-6)[:, :, None]
    col = shading.linear_to_srgb(shading.tone_map(col))
    rgba = np.zeros((height, width, 4), np.uint8)
    rgba[:, :, :3] = np.round(col[:, :, ::-1] * 255).astype(np.uint8)
    rgba[:, :, 3] = np.round(np.clip(a, 0, 1) * 255).astype(np.uint8)
    rgba[rgba[:, :, 3] == 0, :3] = 0

    # exact scale from the rendered boxes (differs from the target by well
    # under a pixel): A is then exactly the mean box width
    ppm = float(boxes[:, 2].mean() / cfg["A_mm"])
    bridge = float((boxes[1, 0] - (boxes[0, 0] + boxes[0, 2])) / ppm)
    meta = {
        "model": name,
        "px_per_mm": ppm,
        "lens_outlines": [np.round(o, 3).tolist() for o in outlines],
        "lens_boxes": np.round(boxes, 3).tolist(),
        "A_mm": int(cfg["A_mm"]),
        "B_mm": b_int,
        "bridge_mm": round(bridge, 3),
        "lens_size_mm": np.round(boxes[:, 2:] / ppm, 3).tolist(),
        "aperture_margin_mm": aperture_margins(rgba[:, :, 3], lens_mask, boxes, ppm),
        "total_width_mm": round(float(_alpha_width(rgba) / ppm), 2),
        "sunglasses": bool(cfg["sunglasses"]),
        "rim": cfg["rim"],
        "material": cfg["material"],
        "y_stretch": round(float(y_stretch), 5),
        "pixel_convention": "centre of pixel (row r, column c) at x=c, y=r",
        "title": info.get("title", ""),
        "author": info.get("author", ""),
        "license": info.get("license type", ""),
        "credit": credit,
    }
    os.makedirs(out_dir, exist_ok=True)
    _write_png(os.path.join(out_dir, f"{name}.png"), rgba)
    _write_png(os.path.join(out_dir, f"{name}_lens.png"), lens_mask)
    tmp = os.path.join(out_dir, f"{name}.json.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(meta, f, indent=1)
    os.replace(tmp, os.path.join(out_dir, f"{name}.json"))
    log(f"{name}: {width}x{height} px, {ppm:.3f} px/mm, A {meta['A_mm']} B {b_int} "
        f"bridge {bridge:.2f} total {meta['total_width_mm']} mm, "
        f"y_stretch {y_stretch:.4f}, {time.time() - t0:.1f} s")
    return meta


EDGE_MM = 0.3          # width of the visible glass edge band
EDGE_ALPHA = 0.32


def lens_edge(filled_masks, px_per_mm):
    """Premultiplied RGBA (H, W, 4) of the glass's polished edge: a thin,
    faint band just inside each lens outline, lighter at the top where it
    catches the key light. It shows wherever no rim covers the glass edge
    (half-rim lower edges, overhangs), as on real lenses."""
    h, w = filled_masks[0].shape
    out = np.zeros((h, w, 4))
    band_px = EDGE_MM * px_per_mm
    for m in filled_masks:
        d = cv2.distanceTransform(m.astype(np.uint8), cv2.DIST_L2, 5)
        a = np.clip(1.0 - (d - band_px) / 1.5, 0.0, 1.0) * (m > 0)
        ys = np.nonzero(m.any(1))[0]
        t = np.clip((np.arange(h) - ys[0]) / max(ys[-1] - ys[0], 1), 0, 1)[:, None]
        grey = 0.75 - 0.45 * t          # linear grey: bright top, darker bottom
        a = a * EDGE_ALPHA
        out[:, :, :3] += (grey * a)[:, :, None]
        out[:, :, 3] += a
    return out


def aperture_margins(alpha, lens_mask, boxes, ppm):
    """How far (mm) each glass box edge lies beyond the see-through opening,
    per lens [left, top, right, bottom]: the part of the glass hidden in the
    rim. About 0.3-1 mm under a full rim, 0 where no rim covers the glass."""
    out = []
    for (x, y, w, h) in boxes:
        open_ = ((lens_mask > 0) & (alpha < 128)).astype(np.uint8)
        n, lab = cv2.connectedComponents(open_, connectivity=4)
        cy, cx = int(round(y + h / 2)), int(round(x + w / 2))
        k = lab[cy, cx]
        if k == 0:
            out.append(None)
            continue
        ys, xs = np.nonzero(lab == k)
        out.append([round(float((xs.min() - 0.5 - x) / ppm), 3),
                    round(float((ys.min() - 0.5 - y) / ppm), 3),
                    round(float((x + w - xs.max() - 0.5) / ppm), 3),
                    round(float((y + h - ys.max() - 0.5) / ppm), 3)])
    return out


def _alpha_width(rgba):
    cols = np.nonzero((rgba[:, :, 3] > 0).any(0))[0]
    return cols[-1] - cols[0] + 1 if cols.size else 0


def _write_png(path, img):
    tmp = path + ".tmp.png"
    if not cv2.imwrite(tmp, img):
        raise ModelError(f"cannot write {path}")
    os.replace(tmp, path)


def contact_sheet(out_dir, names, path, cell_w=560):
    cells = []
    for name in names:
        rgba = cv2.imread(os.path.join(out_dir, f"{name}.png"), cv2.IMREAD_UNCHANGED)
        meta = json.load(open(os.path.join(out_dir, f"{name}.json")))
        k = cell_w / rgba.shape[1]
        small = cv2.resize(rgba, (cell_w, int(round(rgba.shape[0] * k))),
                           interpolation=cv2.INTER_AREA).astype(np.float32)
        a = small[:, :, 3:] / 255.0
        img = (small[:, :, :3] * a + 128 * (1 - a)).astype(np.uint8)
        for o in meta["lens_outlines"]:
            pts = np.round((np.array(o) + 0.5) * k - 0.5).astype(np.int32)
            cv2.polylines(img, [pts], True, (0, 255, 0), 1, cv2.LINE_AA)
        for b in meta["lens_boxes"]:
            x, y, w, h = (np.array(b) + [0.5, 0.5, 0, 0]) * k - [0.5, 0.5, 0, 0]
            cv2.rectangle(img, (int(round(x)), int(round(y))),
                          (int(round(x + w)), int(round(y + h))), (0, 200, 255), 1)
        label = (f"{name}  A{meta['A_mm']} B{meta['B_mm']} DBL{meta['bridge_mm']:.1f}"
                 f"{'  sun' if meta['sunglasses'] else ''}")
        top = np.full((22, cell_w, 3), 128, np.uint8)
        cv2.putText(top, label, (6, 16), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (255, 255, 255), 1,
                    cv2.LINE_AA)
        cells.append(np.vstack([top, img]))
    if not cells:
        return
    cell_h = max(c.shape[0] for c in cells)
    cells = [np.vstack([c, np.full((cell_h - c.shape[0], cell_w, 3), 128, np.uint8)])
             for c in cells]
    if len(cells) % 2:
        cells.append(np.full_like(cells[0], 128))
    rows = [np.hstack([cells[i], np.full((cell_h, 4, 3), 90, np.uint8), cells[i + 1]])
            for i in range(0, len(cells), 2)]
    sep = np.full((4, rows[0].shape[1], 3), 90, np.uint8)
    sheet = rows[0]
    for r in rows[1:]:
        sheet = np.vstack([sheet, sep, r])
    cv2.imwrite(path, sheet)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=paths.SPRITES_3D)
    ap.add_argument("--data", default=DATA, help="folder holding the glasses-XX models")
    ap.add_argument("--models", nargs="*", default=None, help="names to render [all of the batch]")
    ap.add_argument("--more", action="store_true",
                    help="the second batch (DATA/frames-3d-more), sprites named glasses-<folder>")
    ap.add_argument("--px-per-mm", type=float, default=25.0)
    ap.add_argument("--ss", type=int, default=3, help="supersampling per axis")
    ap.add_argument("--sheet", default=os.path.join(os.path.dirname(
        os.path.abspath(__file__)), "sprites_sheet.png"))
    args = ap.parse_args(argv)
    table = MORE_MODELS if args.more else MODELS
    data = MORE_DATA if args.more and args.data == DATA else args.data
    names = args.models if args.models is not None else sorted(table)
    prefix = "glasses-" if args.more else ""
    done = os.path.join(args.out, "DONE")
    if os.path.exists(done):
        os.remove(done)
    ok, failed = [], {}
    for name in names:
        if args.more and name in MORE_SKIPPED:
            ap.error(f"{name} does not render: {MORE_SKIPPED[name]}")
        if name not in table:
            ap.error(f"unknown model {name}")
        try:
            render_model(os.path.join(data, name), prefix + name, table[name], args.out,
                         args.px_per_mm, args.ss)
            ok.append(prefix + name)
        except Exception as e:  # one broken model must not stop the others
            failed[name] = f"{type(e).__name__}: {e}"
            print(f"{name}: FAILED {failed[name]}", file=sys.stderr)
    if args.sheet and ok:
        contact_sheet(args.out, ok, args.sheet)
    # DONE means the whole set is there, also after re-rendering only some
    complete = all(os.path.exists(os.path.join(args.out, f"{prefix}{n}.json")) for n in table)
    if not failed and complete:
        open(done, "w").close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
