"""Minimal glTF 2.0 reader: flattens a scene into world-space triangle lists.

Only what the frame models need: .gltf JSON with external .bin buffers and
image files, triangle primitives (indexed or not), node matrices or TRS,
POSITION / NORMAL / TEXCOORD_0, and the metallic-roughness material fields
plus KHR_materials_transmission.
"""
import json
import os
from dataclasses import dataclass, field

import cv2
import numpy as np

_COMPONENT = {5120: np.int8, 5121: np.uint8, 5122: np.int16,
              5123: np.uint16, 5125: np.uint32, 5126: np.float32}
_WIDTH = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT4": 16}
_NORMALISED_MAX = {np.int8: 127.0, np.uint8: 255.0, np.int16: 32767.0,
                   np.uint16: 65535.0}


class GltfError(ValueError):
    pass


@dataclass
class Material:
    name: str
    base_color: np.ndarray            # linear RGBA factor
    base_texture: np.ndarray = None   # float32 HxWx4, linear RGB, alpha
    mr_texture: np.ndarray = None     # float32 HxWx4, G = roughness, B = metallic
    metallic: float = 1.0
    roughness: float = 1.0
    alpha_mode: str = "OPAQUE"
    transmission: float = 0.0
    emissive: np.ndarray = field(default_factory=lambda: np.zeros(3))

    @property
    def see_through(self):
        """True when the surface lets the eye behind it show (glass-like)."""
        return (self.transmission > 0.0
                or (self.alpha_mode == "BLEND" and self.base_color[3] < 0.6))


@dataclass
class Primitive:
    mesh_name: str
    node_name: str
    positions: np.ndarray   # (V, 3) world space
    normals: np.ndarray     # (V, 3) world space, unit, or None
    uvs: np.ndarray         # (V, 2) or None
    triangles: np.ndarray   # (T, 3) int
    material: Material


def _srgb_to_linear(x):
    return np.where(x <= 0.04045, x / 12.92, ((x + 0.055) / 1.055) ** 2.4)


def _node_matrix(node):
    if "matrix" in node:
        return np.array(node["matrix"], dtype=np.float64).reshape(4, 4).T
    m = np.eye(4)
    t = node.get("translation", [0, 0, 0])
    x, y, z, w = node.get("rotation", [0, 0, 0, 1])
    s = node.get("scale", [1, 1, 1])
    r = np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
    m[:3, :3] = r * np.asarray(s, dtype=np.float64)[None, :]
    m[:3, 3] = t
    return m


class GltfScene:
    def __init__(self, path):
        self.path = path
        self.folder = os.path.dirname(os.path.abspath(path))
        with open(path, "r", encoding="utf-8") as f:
            self.doc = json.load(f)
        if not str(self.doc.get("asset", {}).get("version", "")).startswith("2"):
            raise GltfError(f"{path}: not a glTF 2.0 file")
        self._buffers = {}
        self._images = {}
        self._materials = {}

    # -- raw data ---------------------------------------------------------
    def _buffer(self, index):
        if index not in self._buffers:
            b = self.doc["buffers"][index]
            uri = b.get("uri")
            if uri is None or uri.startswith("data:"):
                raise GltfError("only external .bin buffers are supported")
            with open(os.path.join(self.folder, uri), "rb") as f:
                data = f.read()
            if len(data) < b["byteLength"]:
                raise GltfError(f"buffer {uri} shorter than declared")
            self._buffers[index] = data
        return self._buffers[index]

    def accessor(self, index):
        acc = self.doc["accessors"][index]
        dtype = np.dtype(_COMPONENT[acc["componentType"]])
        width = _WIDTH[acc["type"]]
        count = acc["count"]
        if "bufferView" not in acc:
            out = np.zeros((count, width), dtype=dtype)
        else:
            view = self.doc["bufferViews"][acc["bufferView"]]
            data = self._buffer(view["buffer"])
            start = view.get("byteOffset", 0) + acc.get("byteOffset", 0)
            stride = view.get("byteStride", 0) or dtype.itemsize * width
            if count and start + stride * (count - 1) + dtype.itemsize * width > \
                    view.get("byteOffset", 0) + view["byteLength"]:
                raise GltfError(f"accessor {index} runs past its buffer view")
            raw = np.frombuffer(data, dtype=np.uint8, count=stride * (count - 1) +
                                dtype.itemsize * width if count else 0, offset=start)
            if stride == dtype.itemsize * width:
                out = raw.view(dtype).reshape(count, width)
            else:
                rows = np.lib.stride_tricks.as_strided(
                    raw, shape=(count, dtype.itemsize * width), strides=(stride, 1))
                out = np.ascontiguousarray(rows).view(dtype).reshape(count, width)
        if "sparse" in acc:
            raise GltfError("sparse accessors are not supported")
        if acc.get("normalized") and dtype.type in _NORMALISED_MAX:
            out = np.maximum(out.astype(np.float32) / _NORMALISED_MAX[dtype.type], -1.0)
        return out

    def _image(self, tex_index, srgb):
        key = (tex_index, srgb)
        if key not in self._images:
            tex = self.doc["textures"][tex_index]
            img = self.doc["images"][tex["source"]]
            if "uri" not in img:
                raise GltfError("embedded images are not supported")
            im = cv2.imread(os.path.join(self.folder, img["uri"]), cv2.IMREAD_UNCHANGED)
            if im is None:
                raise GltfError(f"cannot read texture {img['uri']}")
            if im.ndim == 2:
                im = cv2.cvtColor(im, cv2.COLOR_GRAY2BGRA)
            elif im.shape[2] == 3:
                im = cv2.cvtColor(im, cv2.COLOR_BGR2BGRA)
            scale = 65535.0 if im.dtype == np.uint16 else 255.0
            rgba = im[:, :, [2, 1, 0, 3]].astype(np.float32) / scale
            if srgb:
                rgba[:, :, :3] = _srgb_to_linear(rgba[:, :, :3])
            self._images[key] = rgba
        return self._images[key]

    def material(self, index):
        if index is None:
            return Material("default", np.array([1.0, 1.0, 1.0, 1.0]))
        if index not in self._materials:
            m = self.doc["materials"][index]
            pbr = m.get("pbrMetallicRoughness", {})
            tex = None
            if "baseColorTexture" in pbr:
                tex = self._image(pbr["baseColorTexture"]["index"], srgb=True)
            mr = None
            if "metallicRoughnessTexture" in pbr:
                mr = self._image(pbr["metallicRoughnessTexture"]["index"], srgb=False)
            trans = m.get("extensions", {}).get("KHR_materials_transmission", {})
            self._materials[index] = Material(
                name=m.get("name", f"material{index}"),
                base_color=np.array(pbr.get("baseColorFactor", [1, 1, 1, 1]), np.float64),
                base_texture=tex,
                mr_texture=mr,
                metallic=float(pbr.get("metallicFactor", 1.0)),
                roughness=float(pbr.get("roughnessFactor", 1.0)),
                alpha_mode=m.get("alphaMode", "OPAQUE"),
                transmission=float(trans.get("transmissionFactor", 0.0)),
                emissive=np.array(m.get("emissiveFactor", [0, 0, 0]), np.float64))
        return self._materials[index]

    # -- scene traversal ----------------------------------------------------
    def primitives(self):
        """All triangle primitives of the default scene, in world space."""
        scenes = self.doc.get("scenes", [])
        roots = scenes[self.doc.get("scene", 0)]["nodes"] if scenes else \
            list(range(len(self.doc.get("nodes", []))))
        out = []
        stack = [(r, np.eye(4)) for r in roots]
        while stack:
            idx, parent = stack.pop()
            node = self.doc["nodes"][idx]
            world = parent @ _node_matrix(node)
            if "mesh" in node:
                out.extend(self._mesh(node, world))
            for c in node.get("children", []):
                stack.append((c, world))
        return out

    def _mesh(self, node, world):
        mesh = self.doc["meshes"][node["mesh"]]
        lin = world[:3, :3]
        normal_m = np.linalg.inv(lin).T
        for p in mesh["primitives"]:
            if p.get("mode", 4) != 4:
                continue  # points / lines carry no surface
            attr = p["attributes"]
            pos = self.accessor(attr["POSITION"]).astype(np.float64)
            pos = pos @ lin.T + world[:3, 3]
            nrm = None
            if "NORMAL" in attr:
                nrm = self.accessor(attr["NORMAL"]).astype(np.float64) @ normal_m.T
                nrm /= np.maximum(np.linalg.norm(nrm, axis=1, keepdims=True), 1e-12)
            uv = self.accessor(attr["TEXCOORD_0"]).astype(np.float64) \
                if "TEXCOORD_0" in attr else None
            if "indices" in p:
                idx = self.accessor(p["indices"]).reshape(-1).astype(np.int64)
            else:
                idx = np.arange(len(pos), dtype=np.int64)
            if len(idx) % 3:
                raise GltfError(f"mesh {mesh.get('name')}: index count not a multiple of 3")
            tris = idx.reshape(-1, 3)
            if tris.size and tris.max() >= len(pos):
                raise GltfError(f"mesh {mesh.get('name')}: index out of range")
            if np.linalg.det(lin) < 0:
                tris = tris[:, [0, 2, 1]]
            yield Primitive(mesh.get("name", ""), node.get("name", ""), pos, nrm, uv,
                            tris, self.material(p.get("material")))
