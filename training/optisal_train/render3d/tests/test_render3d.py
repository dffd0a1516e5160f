"""Rasteriser, glTF reader, view axes, outline sampling and a full render of
a small generated spectacle model with known geometry."""
import json
import math
import os
import struct

import cv2
import numpy as np
import pytest

from optisal_train.render3d import raster
from optisal_train.render3d.frame_axes import front_axes, mesh_pieces, split_lenses
from optisal_train.render3d.gltf import GltfError, GltfScene, Material, Primitive
from optisal_train.render3d.render import ModelError, glass_pieces, render_model, resample_closed


# --------------------------------------------------------------------------
# rasteriser

def _brute_cover(tri, h, w):
    """Pixel centres inside a 2D triangle by direct edge tests, and each
    centre's distance (px) to the nearest edge line."""
    yy, xx = np.mgrid[0:h, 0:w] + 0.5
    e, dist = [], []
    for k in range(3):
        (ax, ay), (bx, by) = tri[k, :2], tri[(k + 1) % 3, :2]
        e.append((bx - ax) * (yy - ay) - (by - ay) * (xx - ax))
        dist.append(np.abs(e[-1]) / math.hypot(bx - ax, by - ay))
    e = np.stack(e)
    return (e > 0).all(0) | (e < 0).all(0), np.min(dist, 0)


@pytest.mark.parametrize("seed,span", [(0, 3), (1, 12), (2, 40), (3, 300), (4, 2500)])
def test_coverage_matches_direct_edge_tests(seed, span, monkeypatch):
    # span 2500 goes through the strip path for huge triangles
    monkeypatch.setattr(raster, "_MAX_FRAGMENTS", 400_000)
    rng = np.random.default_rng(seed)
    h, w = span + 20, span + 30
    for _ in range(6):
        tri = np.column_stack([rng.uniform(5, span + 10, 3) + 0.013,
                               rng.uniform(5, span + 10, 3) + 0.007, rng.uniform(1, 2, 3)])
        buf = raster.rasterize(tri, np.array([[0, 1, 2]]), h, w)
        inside, dist = _brute_cover(tri, h, w)
        # edges are inclusive by a hair: centres within 0.005 px may differ
        assert not (buf.covered() != inside)[dist > 0.005].any()
        assert inside.sum() > 0


def test_shared_edge_has_no_cracks_and_nearest_wins():
    h, w = 40, 50
    # a square from two triangles sharing the diagonal, depth 5
    sq = np.array([[4.2, 3.1, 5], [44.7, 3.1, 5], [44.7, 36.9, 5], [4.2, 36.9, 5]])
    quad = np.array([[0, 1, 2], [0, 2, 3]])
    buf = raster.rasterize(sq, quad, h, w)
    cols = (np.arange(w) + 0.5 > 4.2) & (np.arange(w) + 0.5 < 44.7)
    rows = (np.arange(h) + 0.5 > 3.1) & (np.arange(h) + 0.5 < 36.9)
    assert np.array_equal(buf.covered(), rows[:, None] & cols[None, :])
    # a nearer tilted triangle on top: where it covers, it wins and its depth
    # is the interpolated plane depth; farther ones never overwrite it
    near = np.array([[10.0, 10.0, 1.0], [30.0, 10.0, 3.0], [10.0, 30.0, 2.0]])
    far = np.array([[0.0, 0.0, 9.0], [50.0, 0.0, 9.0], [0.0, 40.0, 9.0]])
    pts = np.vstack([sq, near, far])
    buf = raster.rasterize(pts, np.array([[0, 1, 2], [0, 2, 3], [4, 5, 6], [7, 8, 9]]), h, w)
    d = buf.depth.reshape(h, w)
    t = buf.tri.reshape(h, w)
    assert t[15, 15] == 2
    assert d[15, 15] == pytest.approx(1.0 + (15.5 - 10) / 20 * 2 + (15.5 - 10) / 20 * 1, abs=1e-5)
    assert (t[rows][:, cols] != 3).all()
    # the far triangle shows only outside the square
    assert t[1, 1] == 3


def test_max_depth_clips_fragments_not_whole_triangles():
    # a triangle receding in depth from 0 (left) to 10 (right)
    tri = np.array([[0.0, 0.0, 0.0], [40.0, 0.0, 10.0], [0.0, 40.0, 0.0]])
    buf = raster.rasterize(tri, np.array([[0, 1, 2]]), 40, 40, max_depth=5.0)
    cov = buf.covered()
    xs = np.nonzero(cov[0])[0]
    assert xs.max() + 0.5 <= 20.0 and xs.max() + 0.5 > 19.0


# --------------------------------------------------------------------------
# outline sampling

@pytest.mark.parametrize("angle", [0.0, 17.0, 45.0])
def test_resample_keeps_box_and_spacing(angle):
    t = np.linspace(0, 2 * np.pi, 900, endpoint=False)
    c = np.stack([300 + 120 * np.cos(t), 200 + 70 * np.sin(t)], 1)
    a = math.radians(angle)
    rot = np.array([[math.cos(a), -math.sin(a)], [math.sin(a), math.cos(a)]])
    c = (c - [300, 200]) @ rot.T + [300, 200]
    o = resample_closed(c, 64)
    assert o.shape == (64, 2)
    assert np.allclose(o.min(0), c.min(0)) and np.allclose(o.max(0), c.max(0))
    seg = np.linalg.norm(np.roll(o, -1, 0) - o, axis=1)
    assert seg.max() < 1.6 * seg.mean() and seg.min() > 0.3 * seg.mean()
    # every sample lies on the curve
    d = np.min(np.linalg.norm(o[:, None] - c[None], axis=2), axis=1)
    assert d.max() < 1.0


# --------------------------------------------------------------------------
# generated models

def _rot(axis, deg):
    a = math.radians(deg)
    c, s = math.cos(a), math.sin(a)
    r = np.eye(3)
    i, j = {"x": (1, 2), "y": (2, 0), "z": (0, 1)}[axis]
    r[i, i], r[i, j], r[j, i], r[j, j] = c, -s, s, c
    return r


def _disc(cx, cy, z, r, n=96, sy=1.0):
    t = np.arange(n) * 2 * np.pi / n
    p = np.vstack([[cx, cy, z], np.stack([cx + r * np.cos(t), cy + sy * r * np.sin(t),
                                          np.full(n, z)], 1)])
    f = np.array([[0, 1 + k, 1 + (k + 1) % n] for k in range(n)])
    return p, f


def _ring(cx, cy, z, r0, r1, n=96, sy=1.0):
    t = np.arange(n) * 2 * np.pi / n
    inner = np.stack([cx + r0 * np.cos(t), cy + sy * r0 * np.sin(t), np.full(n, z)], 1)
    outer = np.stack([cx + r1 * np.cos(t), cy + sy * r1 * np.sin(t), np.full(n, z)], 1)
    f = []
    for k in range(n):
        a, b = k, (k + 1) % n
        f += [[a, n + a, n + b], [a, n + b, b]]
    return np.vstack([inner, outer]), np.array(f)


def _box(x0, x1, y0, y1, z0, z1):
    p = np.array([[x, y, z] for x in (x0, x1) for y in (y0, y1) for z in (z0, z1)], float)
    f = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                  [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]])
    return p, f


def _bar(a, b, half):
    """Square-section bar between 3D points a and b."""
    a, b = np.asarray(a, float), np.asarray(b, float)
    d = (b - a) / np.linalg.norm(b - a)
    e1 = np.cross(d, [0, 1, 0])
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(d, e1)
    corners = [(-1, -1), (1, -1), (1, 1), (-1, 1)]
    p = np.array([c + half * (s * e1 + t * e2) for c in (a, b) for s, t in corners])
    f = []
    for k in range(4):
        q = (k + 1) % 4
        f += [[k, 4 + k, 4 + q], [k, 4 + q, q]]
    f += [[0, 1, 2], [0, 2, 3], [4, 6, 5], [4, 7, 6]]
    return p, np.array(f)


def _merge(parts):
    ps, fs, base = [], [], 0
    for p, f in parts:
        ps.append(p)
        fs.append(f + base)
        base += len(p)
    return np.vstack(ps), np.vstack(fs)


def write_gltf(folder, meshes, root_matrix=None, index_type=5125, interleave=False):
    """meshes: list of (node name, positions, faces, material dict). Positions
    and normals (faces' average) are interleaved in one buffer view when asked."""
    os.makedirs(folder, exist_ok=True)
    blob = bytearray()
    doc = {"asset": {"version": "2.0"}, "scene": 0, "nodes": [], "meshes": [],
           "materials": [], "accessors": [], "bufferViews": [], "buffers": []}
    root = {"name": "root", "children": []}
    if root_matrix is not None:
        doc["nodes"].append(dict(root, matrix=np.asarray(root_matrix).T.reshape(-1).tolist()))
    else:
        doc["nodes"].append(root)
    for name, pos, faces, mat in meshes:
        nrm = np.zeros_like(pos)
        fn = np.cross(pos[faces[:, 1]] - pos[faces[:, 0]], pos[faces[:, 2]] - pos[faces[:, 0]])
        for k in range(3):
            np.add.at(nrm, faces[:, k], fn)
        nrm /= np.maximum(np.linalg.norm(nrm, axis=1, keepdims=True), 1e-12)

        def view(data, stride=None):
            while len(blob) % 4:
                blob.append(0)
            doc["bufferViews"].append({"buffer": 0, "byteOffset": len(blob),
                                       "byteLength": len(data)})
            if stride:
                doc["bufferViews"][-1]["byteStride"] = stride
            blob.extend(data)
            return len(doc["bufferViews"]) - 1

        def acc(v, off, comp, typ, count, mn=None, mx=None):
            a = {"bufferView": v, "byteOffset": off, "componentType": comp, "type": typ,
                 "count": count}
            if mn is not None:
                a["min"], a["max"] = mn, mx
            doc["accessors"].append(a)
            return len(doc["accessors"]) - 1
        p32, n32 = pos.astype(np.float32), nrm.astype(np.float32)
        if interleave:
            v = view(np.hstack([p32, n32]).tobytes(), stride=24)
            ap = acc(v, 0, 5126, "VEC3", len(pos), p32.min(0).tolist(), p32.max(0).tolist())
            an = acc(v, 12, 5126, "VEC3", len(pos))
        else:
            ap = acc(view(p32.tobytes()), 0, 5126, "VEC3", len(pos),
                     p32.min(0).tolist(), p32.max(0).tolist())
            an = acc(view(n32.tobytes()), 0, 5126, "VEC3", len(pos))
        idt = {5123: np.uint16, 5125: np.uint32}[index_type]
        ai = acc(view(faces.astype(idt).tobytes()), 0, index_type, "SCALAR", faces.size)
        doc["materials"].append(mat)
        doc["meshes"].append({"name": name, "primitives": [{
            "attributes": {"POSITION": ap, "NORMAL": an}, "indices": ai,
            "material": len(doc["materials"]) - 1}]})
        doc["nodes"].append({"name": name, "mesh": len(doc["meshes"]) - 1})
        root["children"].append(len(doc["nodes"]) - 1)
        doc["nodes"][0]["children"] = root["children"]
    doc["buffers"].append({"uri": "scene.bin", "byteLength": len(blob)})
    doc["scenes"] = [{"nodes": [0]}]
    with open(os.path.join(folder, "scene.bin"), "wb") as f:
        f.write(blob)
    with open(os.path.join(folder, "scene.gltf"), "w") as f:
        json.dump(doc, f)
    with open(os.path.join(folder, "license.txt"), "w") as f:
        f.write("Model Information:\n* title:\tTest Frame\n* author:\tnobody\n\n"
                "This work is based on \"Test Frame\" by nobody licensed under CC-BY-4.0\n")


LENS_R, LENS_X, RIM_IN, RIM_OUT = 1.0, 1.3, 0.9, 1.2
GLASS = {"name": "glass", "alphaMode": "BLEND",
         "pbrMetallicRoughness": {"baseColorFactor": [1, 1, 1, 0.2]},
         "extensions": {"KHR_materials_transmission": {"transmissionFactor": 1.0}}}
BLACK = {"name": "acetate", "pbrMetallicRoughness": {"baseColorFactor": [0.02, 0.02, 0.02, 1],
                                                      "metallicFactor": 0, "roughnessFactor": 0.3}}


def spectacle_model(folder, root_matrix=None, sy=1.0, fused=False):
    """Two elliptic lenses (half-width 1, half-height sy, centres 2.6 apart)
    behind matching rims that cover the outer tenth of the glass, a bridge,
    and temples that run back and splay outwards."""
    lens = _merge([_disc(-LENS_X, 0, 0.0, LENS_R, sy=sy), _disc(LENS_X, 0, 0.0, LENS_R, sy=sy)])
    rims = _merge([_ring(-LENS_X, 0, 0.03, RIM_IN, RIM_OUT, sy=sy),
                   _ring(LENS_X, 0, 0.03, RIM_IN, RIM_OUT, sy=sy),
                   _box(-0.25, 0.25, 0.55, 0.75, 0.0, 0.06),
                   _box(-2.6, -2.4, 0.2, 0.45, -0.2, 0.06), _box(2.4, 2.6, 0.2, 0.45, -0.2, 0.06),
                   _bar([-2.5, 0.32, -0.1], [-3.5, 0.32, -4.0], 0.05),
                   _bar([2.5, 0.32, -0.1], [3.5, 0.32, -4.0], 0.05)])
    if fused:   # the glass a part of the frame's one mesh
        write_gltf(folder, [("Frame", *_merge([rims, lens]), BLACK)], root_matrix)
    else:
        write_gltf(folder, [("Lens", *lens, GLASS), ("Frame", *rims, BLACK)], root_matrix)


CFG = dict(lens="Lens", A_mm=50, sunglasses=False, rim="full", material="acetate_thick",
           temple_cut=0.15)


@pytest.mark.parametrize("tilt,roll,yaw,sy", [(0, 0, 0, 1.0), (9, 4, 0, 1.0), (-6, -7, 3, 0.683)])
def test_render_recovers_exact_lens_geometry(tmp_path, tilt, roll, yaw, sy):
    m = np.eye(4)
    m[:3, :3] = _rot("y", yaw) @ _rot("z", roll) @ _rot("x", tilt)
    m[:3, 3] = [5.0, -2.0, 1.0]
    spectacle_model(str(tmp_path / "model"), m, sy)
    out = str(tmp_path / "out")
    meta = render_model(str(tmp_path / "model"), "glasses-99", CFG, out, px_per_mm=10.0, ss=2,
                        log=lambda *_: None)
    on_disk = json.load(open(os.path.join(out, "glasses-99.json")))
    assert on_disk["credit"].startswith("This work is based on \"Test Frame\"")
    mm = 50 / (2 * LENS_R)               # model units to mm
    ppm = meta["px_per_mm"]
    assert ppm == pytest.approx(10.0, rel=0.01)
    # B is the lens height made a whole number of mm by a slight vertical
    # stretch (34.15 -> 34 for the ellipse); the lenses are level
    b_true = 50 * sy
    assert meta["A_mm"] == 50 and meta["B_mm"] == round(b_true)
    assert meta["y_stretch"] == pytest.approx(round(b_true) / b_true, abs=2e-3)
    boxes = np.array(meta["lens_boxes"])
    assert boxes[0, 1] + boxes[0, 3] / 2 == pytest.approx(boxes[1, 1] + boxes[1, 3] / 2, abs=0.3)
    assert boxes[:, 2].mean() / ppm == pytest.approx(50, abs=1e-6)
    assert boxes[:, 3] / ppm == pytest.approx([round(b_true)] * 2, abs=0.1)
    # the bridge is the gap between the glass boxes (2.6 - 2 units apart)
    assert meta["bridge_mm"] == pytest.approx((2 * LENS_X - 2 * LENS_R) * mm, abs=0.1)
    # outlines: 64 points on the lens circles, image-left first
    outl = [np.array(o) for o in meta["lens_outlines"]]
    assert [o.shape for o in outl] == [(64, 2), (64, 2)]
    assert outl[0][:, 0].mean() < outl[1][:, 0].mean()
    for o, b in zip(outl, boxes):
        c = b[:2] + b[2:] / 2
        r = np.linalg.norm((o - c) / (b[2:] / 2), axis=1)   # 1 on the ellipse
        assert r == pytest.approx(1.0, abs=0.6 / (b[3] / 2))
        assert np.allclose(o.min(0), b[:2]) and np.allclose(o.max(0), b[:2] + b[2:])
    # the mask is the filled outlines
    mask = cv2.imread(os.path.join(out, "glasses-99_lens.png"), cv2.IMREAD_UNCHANGED)
    rgba = cv2.imread(os.path.join(out, "glasses-99.png"), cv2.IMREAD_UNCHANGED)
    assert mask.shape == rgba.shape[:2] and set(np.unique(mask)) == {0, 255}
    poly = np.zeros_like(mask)
    for o in outl:
        cv2.fillPoly(poly, [np.round(o * 16).astype(np.int32)], 255, cv2.LINE_8, shift=4)
    assert np.count_nonzero(poly != mask) < 0.01 * np.count_nonzero(mask)
    # glass removed: the aperture centre is empty; the rim is opaque
    a = rgba[:, :, 3]
    for b in boxes:
        cx, cy = b[:2] + b[2:] / 2
        assert a[int(cy), int(cx)] == 0
        ring_x = int(round(cx + (RIM_IN + RIM_OUT) / 2 * mm * ppm))  # on the rim
        assert a[int(round(cy)), ring_x] == 255
    # the rim hides a tenth of the glass all round
    hid = (LENS_R - RIM_IN) * mm
    for marg in meta["aperture_margin_mm"]:
        assert marg == pytest.approx([hid, hid * sy, hid, hid * sy], abs=0.25)
    # straight alpha: fully transparent pixels carry no colour
    assert not rgba[a == 0, :3].any()
    # temples are cut just behind the front: nothing of their splay outwards
    cols = np.nonzero((a > 0).any(0))[0]
    width_mm = (cols[-1] - cols[0] + 1) / ppm
    assert width_mm == pytest.approx(2 * 2.6 * mm, abs=1.0)


def test_glass_found_among_the_pieces_of_one_mesh(tmp_path):
    """The same frame with its glass fused into the frame's mesh and turned to face
    along x (lenses side by side along z): the glass is found among the mesh's pieces
    (the rim rings and the bridge are not filled plates), the front faces away from
    the temples, and the sprite comes out as from the model with a lens node."""
    spectacle_model(str(tmp_path / "plain"))
    m = np.eye(4)
    m[:3, :3] = _rot("y", 90)
    spectacle_model(str(tmp_path / "fused"), m, fused=True)
    got = {}
    for name, cfg in (("plain", CFG), ("fused", dict(CFG, lens="pieces", front="auto"))):
        got[name] = render_model(str(tmp_path / name), "glasses-99", cfg, str(tmp_path / ("out_" + name)),
                                 px_per_mm=10.0, ss=2, log=lambda *_: None)
    for k in ("lens_boxes", "B_mm", "bridge_mm", "total_width_mm"):
        assert np.allclose(got["fused"][k], got["plain"][k], atol=0.02), k
    imgs = [cv2.imread(str(tmp_path / ("out_" + n) / "glasses-99_lens.png"), 0) for n in ("plain", "fused")]
    assert imgs[0].shape == imgs[1].shape and np.count_nonzero(imgs[0] != imgs[1]) < 0.002 * imgs[0].size
    one = np.eye(4)
    write_gltf(str(tmp_path / "one"), [("Frame", *_merge([_box(-3, 3, -1, 1, 0, 0.1)]), BLACK)], one)
    with pytest.raises(ModelError, match="no pair of lens plates"):
        render_model(str(tmp_path / "one"), "glasses-98", dict(CFG, lens="pieces"), str(tmp_path / "o"),
                     log=lambda *_: None)


def test_glass_joined_to_its_rim_comes_apart_at_the_groove():
    """Each glass shares its edge with a groove wall at right angles to it, which
    shares its other edge with the rim: one connected mesh, in which the glass is
    found as the pieces cut at the creases, and all of it, nothing of the rim."""
    n = 96
    t = np.arange(n) * 2 * np.pi / n
    parts = []
    for cx in (-LENS_X, LENS_X):
        ring = lambda r, z: np.stack([cx + r * np.cos(t), r * np.sin(t), np.full(n, z)], 1)
        pos = np.vstack([[[cx, 0, 0]], ring(RIM_IN, 0.0), ring(RIM_IN, 0.05), ring(RIM_OUT, 0.05)])
        k = np.arange(n)
        k1 = (k + 1) % n
        disc = np.stack([np.zeros(n, int), 1 + k, 1 + k1], 1)
        wall = np.vstack([np.stack([1 + k, 1 + n + k, 1 + n + k1], 1), np.stack([1 + k, 1 + n + k1, 1 + k1], 1)])
        rim = np.vstack([np.stack([1 + n + k, 1 + 2 * n + k, 1 + 2 * n + k1], 1),
                         np.stack([1 + n + k, 1 + 2 * n + k1, 1 + n + k1], 1)])
        parts.append((pos, np.vstack([disc, wall, rim])))
    pos, tris = _merge(parts)
    assert mesh_pieces(pos, tris).max() == 1            # one piece per side
    mat = Material("frame", np.array([0.02, 0.02, 0.02, 1.0]))
    lens, rest = glass_pieces([Primitive("frame", "frame", pos, None, None, tris, mat)])
    assert len(lens.triangles) == 2 * n and np.abs(lens.positions[:, 2]).max() == 0
    assert len(rest) == 1 and len(rest[0].triangles) == len(tris) - 2 * n
    assert np.allclose(np.ptp(lens.positions[:, :2], 0), [2 * LENS_X + 2 * RIM_IN, 2 * RIM_IN], atol=1e-9)


def test_front_axes_cancel_wrap_and_level_the_lenses():
    # each lens turned 12 degrees about its own vertical axis (wrap), the pair
    # then tilted and rolled: the view must look along the tilted front normal
    # the left lens has extra vertices near its top (a small coplanar patch),
    # so its vertex centroid sits higher than its box centre
    pl, fl = _merge([_disc(-LENS_X, 0, 0, LENS_R), _disc(-LENS_X, 0.6, 0, 0.3)])
    pr, fr = _disc(LENS_X, 0, 0, LENS_R)
    pl = (pl - [-LENS_X, 0, 0]) @ _rot("y", 12).T + [-LENS_X, 0, 0]
    pr = (pr - [LENS_X, 0, 0]) @ _rot("y", -12).T + [LENS_X, 0, 0]
    rot = _rot("z", 5) @ _rot("x", 10)
    pos, tris = _merge([(pl, fl), (pr, fr)])
    pos = pos @ rot.T
    axes = front_axes(pos, tris)
    assert axes[2] @ (rot @ [0, 0, 1]) == pytest.approx(1.0, abs=1e-6)
    assert np.allclose(axes @ axes.T, np.eye(3), atol=1e-9)
    assert np.linalg.det(axes) == pytest.approx(1.0)
    q = pos @ axes.T
    left, right = split_lenses(pos, tris)
    cl = [q[np.unique(tris[s])][:, 1] for s in (left, right)]
    assert (cl[0].min() + cl[0].max()) / 2 == pytest.approx((cl[1].min() + cl[1].max()) / 2,
                                                             abs=1e-9)
    assert axes[1] @ [0, 1, 0] > 0.9


def test_split_lenses_rejects_a_single_lens():
    with pytest.raises(ValueError):
        split_lenses(*_disc(0, 0, 0, 1.0))
    # two lenses far off centre still split at their gap
    left, right = split_lenses(*_merge([_disc(10, 0, 0, 1.0), _disc(13, 0, 0, 1.2)]))
    assert len(left) == len(right) == 96


def test_split_lenses_by_pieces_when_the_lenses_lie_along_another_axis():
    """Lenses side by side along z (a model whose front faces x), each a front and a
    back shell overlapping in x: split by connected pieces, each lens whole on its side;
    a seam (duplicated vertices) does not split a piece."""
    shells = [_disc(0.0, 0.0, z0, 1.0) for z0 in (0.0, 0.05)]
    lens = _merge(shells)
    parts = []
    for zc in (-1.4, 1.5):
        p, f = lens
        parts.append(((p @ _rot("y", 90).T) + [0.02 * zc, 0.0, zc], f))
    pos, tris = _merge(parts)
    pos = np.vstack([pos, pos[1:2]])           # a seam: one triangle uses a copy of a vertex
    tris[3, 1] = len(pos) - 1
    assert mesh_pieces(pos, tris).max() == 3
    left, right = split_lenses(pos, tris)
    n = len(tris) // 2
    assert sorted(left) == list(range(n)) and sorted(right) == list(range(n, 2 * n))
    with pytest.raises(ValueError):               # one piece spanning both eyes
        split_lenses(*_disc(0, 0, 0, 1.0, sy=0.2))


# --------------------------------------------------------------------------
# glTF reader

def test_gltf_node_transforms_strides_and_winding(tmp_path):
    p, f = _box(0, 1, 0, 2, 0, 3)
    # node TRS under a mirroring matrix: x -> -x, scale 2, then translate
    m = np.diag([-2.0, 2.0, 2.0, 1.0])
    m[:3, 3] = [1, 2, 3]
    write_gltf(str(tmp_path), [("Box", p, f, BLACK)], m, index_type=5123, interleave=True)
    doc = json.load(open(tmp_path / "scene.gltf"))
    doc["nodes"][1].update(translation=[0.5, 0, 0], rotation=[0, 0, math.sin(math.pi / 4),
                                                              math.cos(math.pi / 4)])
    json.dump(doc, open(tmp_path / "scene.gltf", "w"))
    prim = GltfScene(str(tmp_path / "scene.gltf")).primitives()[0]
    # rotation 90 deg about z: (x, y) -> (-y, x); then +0.5 x; then mirror/scale/shift
    local = p @ _rot("z", 90).T + [0.5, 0, 0]
    expect = local * [-2, 2, 2] + [1, 2, 3]
    assert np.allclose(prim.positions, expect, atol=1e-6)
    # normals: rotated and mirrored like directions, unit length
    src = json.load(open(tmp_path / "scene.gltf"))
    n0 = np.zeros_like(p)
    fn0 = np.cross(p[f[:, 1]] - p[f[:, 0]], p[f[:, 2]] - p[f[:, 0]])
    for k in range(3):
        np.add.at(n0, f[:, k], fn0)
    n0 /= np.linalg.norm(n0, axis=1, keepdims=True)
    assert src["nodes"][0]["matrix"][0] == -2.0
    expect_n = (n0 @ _rot("z", 90).T) * [-1, 1, 1]
    assert np.allclose(prim.normals, expect_n, atol=1e-5)
    # the mirror flips the winding back, so faces still agree with the normals
    t = prim.triangles
    fn = np.cross(prim.positions[t[:, 1]] - prim.positions[t[:, 0]],
                  prim.positions[t[:, 2]] - prim.positions[t[:, 0]])
    agree_src = (fn0 * n0[f].mean(1)).sum(1) > 0
    agree = (fn * prim.normals[t].mean(1)).sum(1) > 0
    assert agree_src.all() and agree.all()


@pytest.mark.parametrize("breakage", ["index", "buffer", "version"])
def test_gltf_rejects_broken_files(tmp_path, breakage):
    p, f = _box(0, 1, 0, 1, 0, 1)
    write_gltf(str(tmp_path), [("Box", p, f, BLACK)])
    path = tmp_path / "scene.gltf"
    doc = json.load(open(path))
    if breakage == "index":
        blob = bytearray(open(tmp_path / "scene.bin", "rb").read())
        view = doc["bufferViews"][doc["accessors"][2]["bufferView"]]
        struct.pack_into("<I", blob, view["byteOffset"], 999)
        open(tmp_path / "scene.bin", "wb").write(bytes(blob))
    elif breakage == "buffer":
        blob = open(tmp_path / "scene.bin", "rb").read()
        open(tmp_path / "scene.bin", "wb").write(blob[:len(blob) // 2])
    else:
        doc["asset"]["version"] = "1.0"
    json.dump(doc, open(path, "w"))
    with pytest.raises(GltfError):
        GltfScene(str(path)).primitives()


def test_shading_lights_from_above_and_keeps_white_unclipped():
    from optisal_train.render3d import shading
    n = np.array([[0, 0.6, 1.0], [0, -0.6, 1.0], [0, 0, 1.0], [0, 0, -1.0]])
    white = np.full((4, 3), 0.9)
    out = shading.tone_map(shading.shade(n, white, np.zeros(4), np.ones(4)))
    assert out[0].mean() > out[1].mean() + 0.1      # key light from above the front
    assert out[2].max() < 0.95                       # a white front face keeps shading room
    assert np.allclose(out[2], out[3])               # double-sided: back faces flip
    gold = shading.shade(n[:3], np.tile([0.85, 0.49, 0.16], (3, 1)), np.ones(3),
                         np.full(3, 0.15))
    assert (gold[:, 0] > gold[:, 2]).all()           # metal reflections take its colour


def to_glb(src, dst, texture=None):
    """The glTF written by write_gltf in src as one binary dst/model.glb: the buffer
    as its BIN chunk, and (when given) an RGB texture on the frame's material,
    embedded as lossless WebP through EXT_texture_webp; src gets the same texture as
    a PNG file by uri."""
    doc = json.load(open(os.path.join(src, "scene.gltf")))
    blob = bytearray(open(os.path.join(src, "scene.bin"), "rb").read())
    src_doc = json.loads(json.dumps(doc))
    if texture is not None:
        cv2.imwrite(os.path.join(src, "tex.png"), texture)
        while len(blob) % 4:
            blob.append(0)
        webp = cv2.imencode(".webp", texture, [cv2.IMWRITE_WEBP_QUALITY, 101])[1].tobytes()
        doc["bufferViews"].append({"buffer": 0, "byteOffset": len(blob), "byteLength": len(webp)})
        blob.extend(webp)
        doc["images"] = [{"bufferView": len(doc["bufferViews"]) - 1, "mimeType": "image/webp"}]
        doc["textures"] = [{"extensions": {"EXT_texture_webp": {"source": 0}}}]
        src_doc["images"] = [{"uri": "tex.png"}]
        src_doc["textures"] = [{"source": 0}]
        for d in (doc, src_doc):
            d["materials"][1]["pbrMetallicRoughness"]["baseColorTexture"] = {"index": 0}
        json.dump(src_doc, open(os.path.join(src, "scene.gltf"), "w"))
    del doc["buffers"][0]["uri"]
    doc["buffers"][0]["byteLength"] = len(blob)
    js = json.dumps(doc).encode()
    js += b" " * (-len(js) % 4)
    while len(blob) % 4:
        blob.append(0)
    body = struct.pack("<I4s", len(js), b"JSON") + js + struct.pack("<I4s", len(blob), b"BIN\0") + bytes(blob)
    os.makedirs(dst, exist_ok=True)
    with open(os.path.join(dst, "model.glb"), "wb") as f:
        f.write(struct.pack("<4sII", b"glTF", 2, 12 + len(body)) + body)
    with open(os.path.join(dst, "license.txt"), "w") as f:
        f.write(open(os.path.join(src, "license.txt")).read())


def test_glb_with_webp_texture_renders_like_its_gltf(tmp_path):
    """The same model as .gltf (external buffer, PNG texture) and as .glb (buffer and
    WebP texture inside), its lens chosen by node name and by material: the scenes,
    textures and rendered sprites must be the same."""
    m = np.eye(4)
    m[:3, :3] = _rot("x", 5)
    spectacle_model(str(tmp_path / "gltf"), m)
    tex = np.random.default_rng(3).integers(0, 256, (16, 16, 3)).astype(np.uint8)
    to_glb(str(tmp_path / "gltf"), str(tmp_path / "glb"), tex)
    a = GltfScene(str(tmp_path / "gltf" / "scene.gltf")).primitives()
    b = GltfScene(str(tmp_path / "glb" / "model.glb")).primitives()
    assert [p.node_name for p in a] == [p.node_name for p in b]
    for p, q in zip(a, b):
        assert np.array_equal(p.positions, q.positions) and np.array_equal(p.triangles, q.triangles)
    fa, fb = [[p for p in ps if p.node_name == "Frame"][0] for ps in (a, b)]
    assert fb.material.base_texture is not None
    assert np.array_equal(fa.material.base_texture, fb.material.base_texture)
    metas = []
    for folder, cfg in (("gltf", CFG), ("glb", dict(CFG, lens="material:glass"))):
        metas.append(render_model(str(tmp_path / folder), "glasses-98", cfg, str(tmp_path / ("out_" + folder)),
                                  px_per_mm=8.0, ss=2, log=lambda *_: None))
    assert metas[0]["lens_boxes"] == metas[1]["lens_boxes"]
    imgs = [cv2.imread(str(tmp_path / f"out_{f}" / "glasses-98.png"), cv2.IMREAD_UNCHANGED) for f in ("gltf", "glb")]
    assert np.array_equal(imgs[0], imgs[1])
    # a front width asked for instead of a lens width
    auto = render_model(str(tmp_path / "glb"), "glasses-97", dict(CFG, A_mm=None), str(tmp_path / "out_auto"),
                        px_per_mm=8.0, ss=2, log=lambda *_: None)
    assert auto["total_width_mm"] == pytest.approx(138.0, abs=3.0)
    broken = bytearray(open(tmp_path / "glb" / "model.glb", "rb").read())
    open(tmp_path / "glb" / "model.glb", "wb").write(bytes(broken[:40]))
    with pytest.raises(GltfError):
        GltfScene(str(tmp_path / "glb" / "model.glb"))
