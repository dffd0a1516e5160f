"""Training samples for the pupil locator.

Two sources of eyes:
  * composites of the training-data generator (train/val splits only): a photo
    with a rendered frame, its true lens boxes, pupils and lens outlines;
  * the annotated face photos of the training people (neutral_front, lisa)
    with a synthetic lens-sized box around each eye.

Every sample is cut exactly as the engine cuts it: a jittered integer lens box,
the largest centred square inside it, the locator's grey padding and the
INTER_LINEAR resize to 512. Photometric and lens effects are applied to the
crop before the resize. A share of samples are negatives (no visible pupil):
boxes far from the eyes, eyes painted shut, dark sunglass tints and glare over
the pupil; they teach the presence map to refuse.
"""
import json
import math
import os

import cv2
import numpy as np

from .. import paths
from ..gen import compose
from ..manifest import read_manifest, set_manifest
from ..split import is_test_person, validation_people
from .common import GRID, INPUT, engine_square, eye_lens_box, load_annotated_faces, pad_to_square, target_cell

PATCH_DIR = os.path.join(paths.PUPIL_CACHE, "patches")


# ---------------------------------------------------------------- sources
def eyes_from_faces(split):
    """Eye records of annotated faces for 'train' or 'val' (never test people)."""
    faces = load_annotated_faces()
    people = {f["person"] for f in faces}
    val = validation_people(people)
    out = []
    for f in faces:
        p = f["person"]
        if is_test_person(p):
            continue
        if (p in val) != (split == "val"):
            continue
        for e in range(2):
            out.append(dict(kind="face", image=os.path.join(paths.FACES, f["image"]), eye=e,
                            pupil=f["pupils"][e], other=f["pupils"][1 - e], iris_r=f["iris_r"][e],
                            ipd=f["ipd"], corners=f["corners"][e] if f["corners"] else None,
                            lids=f["lids"][e].tolist() if f["lids"] is not None else None,
                            visible=True, person=p, key="%s#%d" % (f["image"], e)))
    return out


def training_composites(root, splits=("train", "val")):
    """The finished composites of the set in folder root whose split is one of splits
    and whose person trains (each record with its folder as "_root")."""
    out = []
    for r in read_manifest(set_manifest(root), missing_ok=True):
        if r.get("split") not in splits or is_test_person(r["person"]):
            continue
        if not os.path.exists(os.path.join(root, r["image"])):
            continue
        r["_root"] = root
        out.append(r)
    return out


def eyes_from_composite(r):
    out = []
    name = os.path.basename(r["_root"].rstrip("/"))
    for e in range(2):
        out.append(dict(kind="comp", image=os.path.join(r["_root"], r["image"]), eye=e,
                        pupil=r["pupils"][e], other=r["pupils"][1 - e], iris_r=r["iris_radius_px"][e],
                        box=r["lens_boxes"][e], outline=r["lens_outlines"][e],
                        visible=bool(r["pupil_visible"][e]), mm_per_px=r["mm_per_px"],
                        tint=r.get("tint", ""), person=r["person"],
                        key="%s/%s#%d" % (name, r["id"], e)))
    return out


# ---------------------------------------------------------------- image access
class ImageStore:
    """Source photos for the loader. Face photos are kept decoded (there are
    few); composite photos are cut once into patches around each lens that are
    cached as PNG under the pupil cache, so later epochs skip the full decode."""

    MARGIN = 0.6  # patch margin on every side, in units of the box's larger side

    def __init__(self):
        self.faces = {}

    def face(self, path):
        im = self.faces.get(path)
        if im is None:
            im = cv2.imread(path, cv2.IMREAD_COLOR)
            if im is None:
                raise IOError(path)
            self.faces[path] = im
        return im

    def comp_patch(self, eye):
        """(patch, x0, y0) around the lens box of a composite eye."""
        key = eye["key"].replace("/", "_").replace("#", "_")
        folder = os.path.join(PATCH_DIR, key[:2])
        png = os.path.join(folder, key + ".png")
        meta = png[:-4] + ".json"
        # a patch older than its photo (a composite made again) is cut again
        if os.path.exists(meta) and os.path.exists(png) and os.path.getmtime(png) >= os.path.getmtime(eye["image"]):
            im = cv2.imread(png, cv2.IMREAD_COLOR)
            if im is not None:
                with open(meta) as f:
                    x0, y0 = json.load(f)
                return im, x0, y0
        full = cv2.imread(eye["image"], cv2.IMREAD_COLOR)
        if full is None:
            raise IOError(eye["image"])
        x, y, w, h = eye["box"]
        m = self.MARGIN * max(w, h)
        x0, y0 = max(0, int(x - m)), max(0, int(y - m))
        x1, y1 = min(full.shape[1], int(math.ceil(x + w + m))), min(full.shape[0], int(math.ceil(y + h + m)))
        patch = np.ascontiguousarray(full[y0:y1, x0:x1])
        os.makedirs(folder, exist_ok=True)
        tmp = png[:-4] + ".%d.tmp.png" % os.getpid()
        cv2.imwrite(tmp, patch, [cv2.IMWRITE_PNG_COMPRESSION, 1])
        os.replace(tmp, png)
        with open(meta, "w") as f:
            json.dump([x0, y0], f)
        return patch, x0, y0


# ---------------------------------------------------------------- geometry helpers
def jitter_box(rng, box, amount):
    x, y, w, h = box
    sw = 1.0 + rng.normal(0, amount)
    sh = 1.0 + rng.normal(0, amount)
    cx = x + w / 2 + rng.normal(0, amount) * w
    cy = y + h / 2 + rng.normal(0, amount) * h
    w2, h2 = max(8.0, w * sw), max(8.0, h * sh)
    return [cx - w2 / 2, cy - h2 / 2, w2, h2]


def place_pupil(rng, box, pupil, u=(0.1, 0.9), v=(0.08, 0.9), scale=(0.9, 1.35)):
    """The lens box moved (and scaled) so that the pupil lands at a random place of
    the engine's square: big frames with the eye high or to one side of the lens, and
    boxes that reach below the lens onto the cheek."""
    k = rng.uniform(*scale)
    w, h = box[2] * k, box[3] * k
    side = min(w, h)
    sx, sy = pupil[0] - rng.uniform(*u) * side, pupil[1] - rng.uniform(*v) * side
    # the engine centres its square in the box
    return [sx - (w - side) / 2, sy - (h - side) / 2, w, h]


def int_box(box):
    return [int(round(v)) for v in box]


def cut_square(img, box):
    """Engine square of an integer box, shifted inside the image if needed.
    Returns (crop, sx, sy, side) or None when the image is too small."""
    sx, sy, side = engine_square(box)
    H, W = img.shape[:2]
    if side < 8 or side > min(H, W):
        return None
    sx = min(max(sx, 0), W - side)
    sy = min(max(sy, 0), H - side)
    return img[sy:sy + side, sx:sx + side], sx, sy, side


def rotate_about(img, pts, angle_deg, centre):
    M = cv2.getRotationMatrix2D((float(centre[0]), float(centre[1])), angle_deg, 1.0)
    out = cv2.warpAffine(img, M, (img.shape[1], img.shape[0]), flags=cv2.INTER_LINEAR,
                         borderMode=cv2.BORDER_REFLECT_101)
    P = np.asarray(pts, np.float64).reshape(-1, 2)
    Q = P @ M[:, :2].T + M[:, 2]
    return out, Q


# ---------------------------------------------------------------- photometric / lens effects
def soft_mask_ellipse(shape, c, axes, angle, blur):
    m = np.zeros(shape[:2], np.float32)
    cv2.ellipse(m, (int(round(c[0] * 4)), int(round(c[1] * 4))),
                (max(1, int(axes[0] * 4)), max(1, int(axes[1] * 4))), angle, 0, 360, 1.0, -1,
                lineType=cv2.LINE_AA, shift=2)
    if blur > 0:
        k = int(blur * 3) * 2 + 1
        m = cv2.GaussianBlur(m, (k, k), blur)
    return m


def lens_mask(shape, outline):
    m = np.zeros(shape[:2], np.float32)
    if outline is not None and len(outline) >= 3:
        cv2.fillPoly(m, [np.round(np.asarray(outline) * 4).astype(np.int32)], 1.0,
                     lineType=cv2.LINE_AA, shift=2)
    else:
        m[:] = 1.0
    return m


def add_reflection(rng, f, strength):
    """A soft bright streak or window-shaped reflection over part of the crop."""
    h, w = f.shape[:2]
    m = np.zeros((h, w), np.float32)
    n = rng.integers(3, 7)
    cx, cy = rng.uniform(0, w), rng.uniform(0, h)
    r = rng.uniform(0.15, 0.6) * w
    ang = np.sort(rng.uniform(0, 2 * np.pi, n))
    pts = np.stack([cx + r * rng.uniform(0.3, 1.0, n) * np.cos(ang),
                    cy + r * rng.uniform(0.3, 1.0, n) * np.sin(ang)], 1)
    cv2.fillPoly(m, [np.round(pts).astype(np.int32)], 1.0, lineType=cv2.LINE_AA)
    s = rng.uniform(1, 0.08 * w + 1.5)
    m = cv2.GaussianBlur(m, (0, 0), s)
    col = rng.uniform(200, 255, 3).astype(np.float32)
    a = (m * strength)[..., None]
    return f * (1 - a) + col * a


def draw_rim(rng, f, pupil, iris):
    """A frame rim crossing the crop near an edge (never over the pupil)."""
    h, w = f.shape[:2]
    col = tuple(float(v) for v in (rng.uniform(0, 90, 3) if rng.random() < 0.7 else rng.uniform(0, 255, 3)))
    th = max(1, int(rng.uniform(0.015, 0.09) * w))
    side = rng.integers(4)
    # a large circle whose arc cuts one side of the crop
    R = rng.uniform(1.0, 4.0) * w
    off = rng.uniform(0.0, 0.22) * w
    if side == 0:
        c = (w / 2 + rng.normal(0, 0.3) * w, off + R)
    elif side == 1:
        c = (w / 2 + rng.normal(0, 0.3) * w, h - off - R)
    elif side == 2:
        c = (off + R, h / 2 + rng.normal(0, 0.3) * h)
    else:
        c = (w - off - R, h / 2 + rng.normal(0, 0.3) * h)
    d = math.hypot(pupil[0] - c[0], pupil[1] - c[1])
    if abs(d - R) < th / 2 + 1.3 * iris:
        return f
    cv2.circle(f, (int(c[0]), int(c[1])), int(R), col, th, lineType=cv2.LINE_AA)
    return f


def photometric(rng, f):
    """Lighting, colour, blur, noise on a float32 BGR crop."""
    if rng.random() < 0.8:
        f = f * rng.uniform(0.6, 1.35) + rng.uniform(-25, 25)
    if rng.random() < 0.5:
        f = f * rng.uniform(0.85, 1.15, 3).astype(np.float32)  # white balance
    if rng.random() < 0.3:
        g = f.mean(axis=2, keepdims=True)
        f = g + (f - g) * rng.uniform(0.0, 1.4)  # saturation
    if rng.random() < 0.3:
        lo = np.clip(f, 0, 255) / 255.0
        f = 255.0 * lo ** rng.uniform(0.7, 1.4)
    if rng.random() < 0.3:
        h, w = f.shape[:2]
        gx = np.linspace(-1, 1, w, dtype=np.float32)[None, :] * rng.normal(0, 0.25)
        gy = np.linspace(-1, 1, h, dtype=np.float32)[:, None] * rng.normal(0, 0.25)
        f = f * (1 + gx + gy)[..., None]  # uneven lighting
    if rng.random() < 0.4:
        s = rng.uniform(0.3, 1.4)
        f = cv2.GaussianBlur(f, (0, 0), s)
    if rng.random() < 0.4:
        f = f + rng.normal(0, rng.uniform(1, 7), f.shape).astype(np.float32)
    return f


def to_u8(f):
    return np.clip(f + 0.5, 0, 255).astype(np.uint8)


def jpeg(rng, u8):
    q = int(rng.uniform(35, 95))
    ok, enc = cv2.imencode(".jpg", u8, [cv2.IMWRITE_JPEG_QUALITY, q])
    return cv2.imdecode(enc, cv2.IMREAD_COLOR) if ok else u8


def skin_colour(rng, f, pupil, iris):
    """Skin tone sampled below the eye (cheek) or above it (lid crease)."""
    h, w = f.shape[:2]
    pts = []
    for dy in (2.2, 2.6, -2.4):
        y = int(min(h - 1, max(0, pupil[1] + dy * iris)))
        for dx in (-1.5, 0, 1.5):
            x = int(min(w - 1, max(0, pupil[0] + dx * iris)))
            pts.append(f[y, x])
    pts = np.array(pts)
    c = np.median(pts, axis=0)
    return c * rng.uniform(0.9, 1.1)


def paint_closed_eye(rng, f, pupil, iris, lids):
    """Cover the eye opening with skin and a lash line (a closed eye)."""
    h, w = f.shape[:2]
    col = skin_colour(rng, f, pupil, iris).astype(np.float32)
    m = np.zeros((h, w), np.float32)
    if lids is not None and rng.random() < 0.7:
        poly = np.asarray(lids, np.float32)
        c = poly.mean(0)
        poly = c + (poly - c) * rng.uniform(1.05, 1.25)
        cv2.fillPoly(m, [np.round(poly * 4).astype(np.int32)], 1.0, lineType=cv2.LINE_AA, shift=2)
        lash_y = poly[:, 1].max() * 0.35 + c[1] * 0.65
        x0, x1 = poly[:, 0].min(), poly[:, 0].max()
    else:
        ax = iris * rng.uniform(2.4, 3.2)
        ay = iris * rng.uniform(1.15, 1.6)
        cx, cy = pupil[0] + rng.normal(0, 0.2) * iris, pupil[1] + rng.normal(0, 0.15) * iris
        cv2.ellipse(m, (int(cx * 4), int(cy * 4)), (int(ax * 4), int(ay * 4)), rng.normal(0, 6), 0, 360, 1.0, -1,
                    lineType=cv2.LINE_AA, shift=2)
        lash_y, x0, x1 = cy + ay * 0.4, cx - ax, cx + ax
    m = cv2.GaussianBlur(m, (0, 0), max(0.8, 0.12 * iris))
    dy = iris * (rng.uniform(2.4, 3.2) if rng.random() < 0.75 else -rng.uniform(2.2, 2.8))
    if rng.random() < 0.7 and 0 < pupil[1] + dy - 1.4 * iris and pupil[1] + dy + 1.4 * iris < h:
        # real skin texture: the crop shifted so that the cheek below the eye
        # (or the lid above it) lies over the opening, matched to the skin tone
        M = np.float32([[1, 0, rng.normal(0, 0.3) * iris], [0, 1, -dy]])
        skin = cv2.warpAffine(f, M, (w, h), borderMode=cv2.BORDER_REFLECT_101)
        skin = skin - skin[m > 0.5].mean(0) + col if (m > 0.5).any() else skin
    else:
        tex = cv2.GaussianBlur(rng.normal(0, 1, (h, w)).astype(np.float32), (0, 0), max(1.0, 0.2 * iris)) * 6
        grad = (np.linspace(-1, 1, h, dtype=np.float32)[:, None] * rng.normal(0, 8))
        skin = col[None, None, :] + (tex + grad)[..., None]
    f = f * (1 - m[..., None]) + skin * m[..., None]
    if rng.random() < 0.6:  # lash line of the closed lids
        x0, x1 = x0 + 0.12 * (x1 - x0), x1 - 0.12 * (x1 - x0)
        xs = np.linspace(x0, x1, 12)
        sag = rng.uniform(0.0, 0.5) * iris
        ys = lash_y + sag * (1 - ((xs - xs.mean()) / (0.5 * (x1 - x0) + 1e-6)) ** 2)
        pts = np.stack([xs, ys], 1)
        dark = float(rng.uniform(15, 70))
        cv2.polylines(f, [np.round(pts).astype(np.int32)], False, (dark, dark, dark),
                      max(1, int(rng.uniform(0.04, 0.14) * iris)), lineType=cv2.LINE_AA)
    return f


def glare_over_pupil(rng, f, pupil, iris):
    r = iris * rng.uniform(1.2, 2.5)
    c = (pupil[0] + rng.normal(0, 0.25) * iris, pupil[1] + rng.normal(0, 0.25) * iris)
    m = soft_mask_ellipse(f.shape, c, (r, r * rng.uniform(0.75, 1.0)), rng.uniform(0, 180), 0.15 * r)
    m = np.clip(m * 1.3, 0, 1) * rng.uniform(0.93, 1.0)
    col = rng.uniform(235, 255, 3).astype(np.float32)
    return f * (1 - m[..., None]) + col * m[..., None]


def catchlights(rng, f, pupil, iris):
    """One or two studio-light reflections on the cornea, next to (and partly
    over) the pupil but not on its centre."""
    for _ in range(int(rng.integers(1, 3))):
        r = iris * rng.uniform(0.08, 0.3)
        d = r + iris * rng.uniform(0.08, 0.5)
        ang = rng.uniform(0, 2 * np.pi)
        c = (pupil[0] + d * math.cos(ang), pupil[1] + d * math.sin(ang))
        m = soft_mask_ellipse(f.shape, c, (r, r * rng.uniform(0.6, 1.0)), rng.uniform(0, 180), 0.25 * r)
        col = rng.uniform(215, 255, 3).astype(np.float32)
        f = f * (1 - m[..., None]) + col * m[..., None]
    return f


def small_glare(rng, f, pupil, iris):
    """A small specular spot away from the pupil centre."""
    if rng.random() < 0.5:
        return catchlights(rng, f, pupil, iris)
    for _ in range(5):
        ang = rng.uniform(0, 2 * np.pi)
        d = iris * rng.uniform(0.7, 4.0)
        c = (pupil[0] + d * math.cos(ang), pupil[1] + d * math.sin(ang))
        r = iris * rng.uniform(0.08, 0.45)
        if d - r > 0.55 * iris:
            m = soft_mask_ellipse(f.shape, c, (r, r * rng.uniform(0.5, 1.0)), rng.uniform(0, 180), 0.3 * r)
            col = rng.uniform(230, 255, 3).astype(np.float32)
            return f * (1 - m[..., None]) + col * m[..., None]
    return f


# a pupil is hidden when at most this share of the light reaches it through the tint
# (the composites' rule)
HIDDEN_TRANSMISSION = compose.HIDDEN_LIGHT


def tint(rng, f, outline, dark, dark_max=0.13, mid_share=0.0, mid_low=0.4):
    """A lens tint over the crop. Dark tints let at most dark_max of the light through
    in any channel, and never as much as HIDDEN_TRANSMISSION on average. Clear ones let
    through at least 0.55, or with probability mid_share mid_low-0.55 (a medium tint
    the pupil is still seen through)."""
    m = lens_mask(f.shape, outline)
    if dark:
        fac = rng.uniform(0.02, dark_max) * rng.uniform(0.6, 1.0, 3)
        fac *= min(1.0, (HIDDEN_TRANSMISSION - 0.02) / fac.mean())
    else:
        lo, hi = (mid_low, 0.55) if mid_share and rng.random() < mid_share else (0.55, 1.0)
        fac = rng.uniform(lo, hi) * rng.uniform(0.8, 1.0, 3)
    fac = fac.astype(np.float32)
    t = f * fac[None, None, :]
    if dark and rng.random() < 0.5:
        t = t + rng.uniform(0, 25)  # haze on the dark lens
    return f * (1 - m[..., None]) + t * m[..., None]


# ---------------------------------------------------------------- sample generation
NEG_KINDS = ("displaced", "closed", "dark", "glare")


class Sampler:
    """Builds one training sample (512x512 uint8 BGR input and targets)."""

    def __init__(self, store=None, neg_rate=0.3, jitter=0.04, augment=True, dark_max=0.13, mid_share=0.0,
                 mid_low=0.4):
        self.store = store or ImageStore()
        self.neg_rate = neg_rate
        self.tints = dict(dark_max=dark_max, mid_share=mid_share, mid_low=mid_low)
        self.jitter = jitter
        self.augment = augment

    # --- source region for an eye: (image, offset x, offset y, true box in image coords)
    def _source(self, rng, eye):
        if eye["kind"] == "face":
            img = self.store.face(eye["image"])
            ox = oy = 0
            if eye["corners"] is not None:
                if self.augment:
                    box = eye_lens_box(eye["corners"], rng.uniform(1.4, 1.95), rng.uniform(0.85, 1.45),
                                       rng.uniform(-0.12, 0.22))
                    (ax, ay), (bx, by) = eye["corners"]
                    ew = math.hypot(bx - ax, by - ay)
                    sgn = -1 if eye["eye"] == 0 else 1  # temporal direction
                    box[0] += sgn * rng.uniform(-0.05, 0.15) * ew
                else:
                    box = eye_lens_box(eye["corners"])
            else:
                r = eye["ipd"] * 0.36
                box = [eye["pupil"][0] - r * 1.1, eye["pupil"][1] - r * 0.75, 2.2 * r, 1.6 * r]
            if self.augment and rng.random() < 0.6:
                # composites come in many photo sizes: shrink the photo so that
                # small, soft eye crops are seen too
                f = rng.uniform(0.2, 0.9)
                img = cv2.resize(img, None, fx=f, fy=f, interpolation=cv2.INTER_AREA)
                box = [v * f for v in box]
                return img, ox, oy, box, f
            return img, ox, oy, box, 1.0
        patch, x0, y0 = self.store.comp_patch(eye)
        x, y, w, h = eye["box"]
        return patch, x0, y0, [x - x0, y - y0, w, h], 1.0

    def sample(self, rng, eye, force_neg=None):
        """force_neg: a negative kind, False for a positive, None to draw."""
        img, ox, oy, box, sc = self._source(rng, eye)
        pts = self._points(eye, ox, oy, sc)
        iris = float(eye["iris_r"]) * sc
        neg = self._negative_kind(rng, eye, force_neg)
        if self.augment and rng.random() < 0.5:
            img, pts = self._rotated(rng, img, box, pts)
        if neg == "displaced":
            moved = self._displaced_box(rng, img, box, pts["pupil"], pts["other"], iris)
            if moved is None:
                neg = "closed"
            else:
                box = moved
        if self.augment:
            amount = self.jitter if rng.random() < 0.85 else self.jitter * 2.5
            box = jitter_box(rng, box, amount)
        cut = cut_square(img, int_box(box))
        if cut is None:
            return None
        crop, sx, sy, side = cut
        p = pts["pupil"] - [sx, sy]
        ol = pts["outline"] - [sx, sy] if pts["outline"] is not None else None
        ld = pts["lids"] - [sx, sy] if pts["lids"] is not None else None
        visible = bool(eye["visible"]) and neg is None
        in_crop = 0 <= p[0] < side and 0 <= p[1] < side
        u8 = self._looks(rng, crop, neg, p, iris, ol, ld) if self.augment else crop
        sq, left, top = pad_to_square(u8)
        inp = cv2.resize(sq, (INPUT, INPUT), interpolation=cv2.INTER_LINEAR)
        u, v = target_cell(p[0], p[1], sq.shape[0], left, top)
        pos = visible and in_crop
        return dict(input=inp, u=float(u), v=float(v), pos=bool(pos), heat=bool(in_crop and visible),
                    iris_cells=iris * GRID / sq.shape[0], side=int(sq.shape[0]),
                    crop_xy=(int(sx + ox), int(sy + oy)),
                    crop_wh=(int(crop.shape[1]), int(crop.shape[0])), pupil_crop=(float(p[0]), float(p[1])),
                    neg=neg or "", mm_per_px=float(eye.get("mm_per_px", 0.0)),
                    ipd=float(eye.get("ipd", 0.0)) * sc)

    @staticmethod
    def _points(eye, ox, oy, sc):
        """The eye's pupil, other pupil, lens outline and eyelid points in the source
        region's pixels (outline and lids None where the eye has none)."""
        def moved(v):
            return None if v is None else (np.asarray(v, np.float64) - [ox, oy]) * sc
        return dict(pupil=moved(eye["pupil"]), other=moved(eye["other"]), outline=moved(eye.get("outline")),
                    lids=moved(eye.get("lids")))

    def _negative_kind(self, rng, eye, force_neg):
        """The kind of negative the sample is made into, or None for a positive."""
        neg = None
        if force_neg is not None:
            neg = force_neg or None
        elif self.augment and rng.random() < self.neg_rate:
            neg = NEG_KINDS[rng.choice(4, p=[0.3, 0.3, 0.2, 0.2])]
        if neg == "displaced" and eye["kind"] != "face":
            neg = "closed"  # composite patches hold little beyond the lens
        return neg

    @staticmethod
    def _rotated(rng, img, box, pts):
        """A small rotation about the box centre, the points turned with the image."""
        ang = rng.normal(0, 4.0)
        cx, cy = box[0] + box[2] / 2, box[1] + box[3] / 2
        outline, lids = pts["outline"], pts["lids"]
        parts = [pts["pupil"], pts["other"]] + ([outline] if outline is not None else []) + \
            ([lids] if lids is not None else [])
        flat = np.concatenate([np.asarray(q).reshape(-1, 2) for q in parts], 0)
        img, Q = rotate_about(img, flat, ang, (cx, cy))
        out = dict(pupil=Q[0], other=Q[1], outline=None, lids=None)
        k = 2
        if outline is not None:
            out["outline"] = Q[k:k + len(outline)]
            k += len(outline)
        if lids is not None:
            out["lids"] = Q[k:k + len(lids)]
        return img, out

    def _looks(self, rng, crop, neg, p, iris, ol, ld):
        """The crop with the negative's change and the lens, glare, rim, light and JPEG
        augmentation, as uint8."""
        f = crop.astype(np.float32)
        if neg == "closed":
            f = paint_closed_eye(rng, f, p, iris, ld)
        if neg == "dark":
            f = tint(rng, f, ol, dark=True, **self.tints)
        elif rng.random() < 0.35:
            f = tint(rng, f, ol, dark=False, **self.tints)
        if neg == "glare":
            f = glare_over_pupil(rng, f, p, iris)
        if rng.random() < 0.35:
            f = add_reflection(rng, f, rng.uniform(0.05, 0.35))
        if rng.random() < 0.4:
            f = small_glare(rng, f, p, iris)
        if rng.random() < 0.3:
            f = draw_rim(rng, f, p, iris)
        f = photometric(rng, f)
        u8 = to_u8(f)
        if rng.random() < 0.5:
            u8 = jpeg(rng, u8)
        return u8

    def _displaced_box(self, rng, img, box, pupil, other, iris):
        H, W = img.shape[:2]
        w, h = box[2], box[3]
        for _ in range(20):
            bw = w * rng.uniform(0.8, 1.2)
            bh = h * rng.uniform(0.8, 1.2)
            if rng.random() < 0.6:  # near the face: below/above/beside the eye
                ang = rng.uniform(0, 2 * np.pi)
                d = rng.uniform(0.8, 2.5) * max(w, h)
                cx, cy = box[0] + w / 2 + d * math.cos(ang), box[1] + h / 2 + d * math.sin(ang)
            else:
                cx, cy = rng.uniform(0, W), rng.uniform(0, H)
            b = [cx - bw / 2, cy - bh / 2, bw, bh]
            sx, sy, side = engine_square(int_box(b))
            if sx < 0 or sy < 0 or sx + side > W or sy + side > H or side < 16:
                continue
            ok = True
            for pt in (pupil, other):
                if (sx - 1.5 * iris < pt[0] < sx + side + 1.5 * iris) and (sy - 1.5 * iris < pt[1] < sy + side + 1.5 * iris):
                    ok = False
            if ok:
                return b
        return None


# ---------------------------------------------------------------- targets
def make_targets(s, sigma=1.0):
    """Heat distribution (sums to 1) and presence target/weight maps, 128x128."""
    yy, xx = np.mgrid[0:GRID, 0:GRID].astype(np.float32)
    heat = np.zeros((GRID, GRID), np.float32)
    pres = np.zeros((GRID, GRID), np.float32)
    wgt = np.ones((GRID, GRID), np.float32)
    if s["heat"]:
        d2 = (xx - s["u"]) ** 2 + (yy - s["v"]) ** 2
        heat = np.exp(-d2 / (2 * sigma * sigma))
        heat /= heat.sum()
    if s["pos"]:
        d = np.sqrt((xx - s["u"]) ** 2 + (yy - s["v"]) ** 2)
        r_in = max(1.5, 0.45 * s["iris_cells"])
        r_out = max(r_in + 1.0, 1.1 * s["iris_cells"])
        pres[d <= r_in] = 1.0
        wgt[(d > r_in) & (d < r_out)] = 0.0
    return heat, pres, wgt
