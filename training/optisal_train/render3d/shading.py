"""Surface shading for the visibility buffer: textured base colour, a key
light from above the front, a soft fill, a sky/floor environment for
reflections and Blinn-Phong highlights. All maths in linear RGB; view space
has u right, v up, w towards the viewer.
"""
import numpy as np

KEY_DIR = np.array([0.15, 0.65, 1.0])
FILL_DIR = np.array([-0.7, -0.15, 1.0])
KEY_RGB = np.array([1.00, 0.98, 0.95]) * 1.9
FILL_RGB = np.array([0.85, 0.90, 1.00]) * 0.55
SKY_RGB = np.array([0.80, 0.84, 0.90])
FLOOR_RGB = np.array([0.10, 0.09, 0.08])
# diffuse weights: a white matte surface facing the camera comes out at
# about 0.8 linear, so light plastics keep visible shading
KEY_DIFFUSE = 0.60
FILL_DIFFUSE = 0.18
AMBIENT = 0.06


def _unit(v):
    return v / np.maximum(np.linalg.norm(v, axis=-1, keepdims=True), 1e-12)


def sample_bilinear(tex, uv):
    """Bilinear texture lookup with REPEAT wrapping; uv (N, 2) in glTF
    convention (v = 0 at the top row). Returns (N, C)."""
    h, w = tex.shape[:2]
    x = uv[:, 0] * w - 0.5
    y = uv[:, 1] * h - 0.5
    x0, y0 = np.floor(x), np.floor(y)
    fx, fy = (x - x0)[:, None], (y - y0)[:, None]
    x0, y0 = x0.astype(np.int64), y0.astype(np.int64)
    xa, xb = np.mod(x0, w), np.mod(x0 + 1, w)
    ya, yb = np.mod(y0, h), np.mod(y0 + 1, h)
    return ((tex[ya, xa] * (1 - fx) + tex[ya, xb] * fx) * (1 - fy)
            + (tex[yb, xa] * (1 - fx) + tex[yb, xb] * fx) * fy)


def environment(r):
    """Radiance seen along unit directions r (N, 3): bright sky above, dark
    floor below, a soft horizon band."""
    t = np.clip(0.5 + 0.5 * r[:, 1:2] * 1.6, 0.0, 1.0)
    t = t * t * (3 - 2 * t)
    return FLOOR_RGB * (1 - t) + SKY_RGB * t


def shade(normal, base, metallic, roughness):
    """Linear RGB radiance for surface points.

    normal: (N, 3) view-space normals (any orientation: back faces are
    flipped towards the viewer); base: (N, 3) linear base colour;
    metallic, roughness: (N,) in [0, 1].
    """
    view = np.array([0.0, 0.0, 1.0])
    n = _unit(normal)
    n = np.where((n @ view)[:, None] < 0, -n, n)
    ndv = np.clip(n @ view, 1e-4, 1.0)[:, None]
    m = metallic[:, None]
    r = np.clip(roughness, 0.04, 1.0)[:, None]
    f0 = 0.04 * (1 - m) + base * m
    diffuse_col = base * (1 - m)
    out = np.zeros_like(base)
    for d, rgb, kd in ((KEY_DIR, KEY_RGB, KEY_DIFFUSE), (FILL_DIR, FILL_RGB, FILL_DIFFUSE)):
        l = d / np.linalg.norm(d)
        ndl = np.clip(n @ l, 0.0, 1.0)[:, None]
        h = _unit(l + view)
        ndh = np.clip(n @ h, 0.0, 1.0)[:, None]
        alpha = r * r
        shin = np.clip(2.0 / (alpha * alpha) - 2.0, 1.0, 600.0)
        specular = (shin + 2.0) / 8.0 * ndh ** shin * ndl
        out += rgb / rgb.max() * diffuse_col * ndl * kd + rgb * f0 * specular * 0.5
    # image-based part: diffuse from the hemisphere, mirror term from the
    # environment, blurred towards the average as roughness grows
    refl = _unit(2 * ndv * n - view)
    fres = f0 + (1 - f0) * (1 - ndv) ** 5
    env_sharp = environment(refl)
    env_blur = environment(n) * 0.6 + 0.4 * (SKY_RGB + FLOOR_RGB) / 2
    gloss = (1 - r) ** 2
    env = env_sharp * gloss + env_blur * (1 - gloss)
    out += fres * env * (0.35 + 0.65 * gloss)
    out += diffuse_col * (AMBIENT + 0.25 * environment(n))
    return out


def linear_to_srgb(x):
    x = np.clip(x, 0.0, 1.0)
    return np.where(x <= 0.0031308, x * 12.92, 1.055 * x ** (1 / 2.4) - 0.055)


def tone_map(x, knee=0.8):
    """Soft shoulder above the knee so highlights roll off towards 1 instead
    of clipping flat."""
    x = np.maximum(x, 0.0)
    over = np.maximum(x - knee, 0.0)
    return np.where(x < knee, x, knee + over / (1.0 + over / (1.0 - knee)))
