"""Training-time augmentation of cached, letterboxed 640x640 RGB images.

Every sample is drawn from its own generator seeded by (run seed, iteration,
position in batch), so a resumed run draws the same augmentations."""
import math

import cv2
import numpy as np

from .common import INPUT, PAD_VALUE

cv2.setNumThreads(1)


def boxes_from_outlines(outlines):
    out = []
    for poly in outlines:
        p = np.asarray(poly, np.float64)
        out.append([p[:, 0].min(), p[:, 1].min(), p[:, 0].max(), p[:, 1].max()])
    return np.asarray(out, np.float64).reshape(-1, 4)


def random_affine(img, outlines, rng, max_rot=6.0, scale=(0.7, 1.35), stretch=1.0):
    """Rotate and scale about a random point near the centre; the lens boxes
    are recomputed from the transformed outlines (exact under the affine).
    stretch > 1: the picture is also stretched along one axis by up to that factor
    (photos resized without keeping their aspect, wider and narrower frames)."""
    ang = rng.uniform(-max_rot, max_rot)
    s = math.exp(rng.uniform(math.log(scale[0]), math.log(scale[1])))
    cx = INPUT / 2 + rng.uniform(-60, 60)
    cy = INPUT / 2 + rng.uniform(-60, 60)
    m = cv2.getRotationMatrix2D((cx, cy), ang, s)
    if stretch > 1.0:
        k = math.exp(rng.uniform(-math.log(stretch), math.log(stretch)))
        # stretch about (cx, cy) first: x' = k (x - cx) + cx, y' = (y - cy) / k + cy
        st = np.array([[k, 0, cx * (1 - k)], [0, 1 / k, cy * (1 - 1 / k)], [0, 0, 1]])
        m = (np.vstack([m, [0, 0, 1]]) @ st)[:2]
    m[0, 2] += rng.uniform(-40, 40)
    m[1, 2] += rng.uniform(-40, 40)
    # warpAffine maps pixel centres; outlines are in corner coordinates
    mc = m.copy()
    mc[:, 2] += 0.5 - 0.5 * (m[:, 0] + m[:, 1])
    img = cv2.warpAffine(img, m, (INPUT, INPUT), flags=cv2.INTER_LINEAR,
                         borderMode=cv2.BORDER_CONSTANT, borderValue=(PAD_VALUE,) * 3)
    new = []
    for poly in outlines:
        p = np.asarray(poly, np.float64)
        q = p @ mc[:, :2].T + mc[:, 2]
        new.append(q)
    return img, new


def random_perspective(img, outlines, rng, max_turn=0.2):
    """A head turned a little: one side of the picture nearer the camera than the
    other (a keystone), so that one lens is narrower and shorter than the other."""
    s = float(INPUT)
    t = rng.uniform(0.03, max_turn)
    a, b = t * s * 0.6, t * s * 0.5
    src = np.float32([[0, 0], [s, 0], [s, s], [0, s]])
    if rng.random() < 0.5:   # the image-right side turns away
        dst = np.float32([[0, 0], [s - a, b], [s - a, s - b], [0, s]])
    else:
        dst = np.float32([[a, b], [s, 0], [s, s], [a, s - b]])
    dst[:, 1] += rng.uniform(-0.5, 0.5) * b
    h = cv2.getPerspectiveTransform(src, dst)
    img = cv2.warpPerspective(img, h, (INPUT, INPUT), flags=cv2.INTER_LINEAR,
                              borderMode=cv2.BORDER_CONSTANT, borderValue=(PAD_VALUE,) * 3)
    # the warp maps pixel centres; outlines are in corner coordinates
    new = [cv2.perspectiveTransform(np.asarray(poly, np.float64)[None] - 0.5, h)[0] + 0.5 for poly in outlines]
    return img, new


def head_turn(img, outlines, rng, max_deg=35.0):
    """A head turned aside (yaw): the picture wrapped onto an upright cylinder
    around the lens pair, about as wide as the head, which is turned by up to max_deg.
    The far lens gets narrower than the near one, the far side of the head
    slips out of sight and background comes into view at the other; outside the
    cylinder the picture only moves sideways. Horizontal only, and monotonic, so the
    lens boxes from the mapped outlines are exact."""
    s = img.shape[1]
    pts = np.concatenate([np.asarray(p, np.float64).reshape(-1, 2) for p in outlines]) if outlines else None
    if pts is not None and len(pts):
        x1, x2 = pts[:, 0].min(), pts[:, 0].max()
        c, hs = (x1 + x2) / 2, max(8.0, (x2 - x1) / 2)
        r = hs * rng.uniform(1.15, 1.5)
        # no lens point may turn past the cylinder's edge (80 degrees)
        limit = 80.0 - math.degrees(math.asin(min(1.0, hs / r)))
    else:
        c, r, limit = rng.uniform(0.3, 0.7) * s, rng.uniform(0.2, 0.4) * s, max_deg
    t = math.radians(min(rng.uniform(8.0, max_deg), max(0.0, limit))) * (1 if rng.random() < 0.5 else -1)
    shift = r * (1 - math.cos(t)) * (1 if t > 0 else -1)

    def src_of(xo):
        """Source x (corner coordinates) of output x."""
        u = (xo - c) / r
        phi = np.arcsin(np.clip(u, -1.0, 1.0)) - t
        inside = (np.abs(u) < 1) & (np.abs(phi) <= math.pi / 2)
        return np.where(inside, c + r * np.sin(np.clip(phi, -math.pi / 2, math.pi / 2)), xo - shift)

    xo = np.arange(s, dtype=np.float64) + 0.5
    mx = (src_of(xo) - 0.5).astype(np.float32)
    map_x = np.repeat(mx[None], img.shape[0], axis=0)
    map_y = np.repeat(np.arange(img.shape[0], dtype=np.float32)[:, None], s, axis=1)
    out = cv2.remap(img, map_x, map_y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                    borderValue=(PAD_VALUE,) * 3)
    new = []
    for poly in outlines:
        p = np.asarray(poly, np.float64).copy()
        u = np.clip((p[:, 0] - c) / r, -1.0, 1.0)
        p[:, 0] = c + r * np.sin(np.arcsin(u) + t)
        new.append(p)
    return out, new


def mosaic(tiles):
    """Four cached pictures at half size in the quadrants of one input: small faces,
    several people, lenses anywhere. tiles: four (image, outlines)."""
    half = INPUT // 2
    out = np.empty((INPUT, INPUT, 3), np.uint8)
    polys = []
    for k, (img, outl) in enumerate(tiles):
        ox, oy = (k % 2) * half, (k // 2) * half
        out[oy:oy + half, ox:ox + half] = cv2.resize(np.asarray(img), (half, half), interpolation=cv2.INTER_AREA)
        # halving maps corner coordinates exactly
        polys += [np.asarray(p, np.float64) * 0.5 + [ox, oy] for p in outl]
    return out, polys


def colour_jitter(img, rng):
    img = img.astype(np.float32)
    if rng.random() < 0.8:
        hsv = cv2.cvtColor(img / 255.0, cv2.COLOR_RGB2HSV)
        hsv[..., 0] = (hsv[..., 0] + rng.uniform(-12, 12)) % 360.0
        hsv[..., 1] *= rng.uniform(0.55, 1.45)
        hsv[..., 2] *= rng.uniform(0.65, 1.35)
        hsv[..., 1:] = np.clip(hsv[..., 1:], 0, 1)
        img = cv2.cvtColor(hsv, cv2.COLOR_HSV2RGB) * 255.0
    if rng.random() < 0.5:
        c = rng.uniform(0.7, 1.3)
        img = (img - 128.0) * c + 128.0 + rng.uniform(-20, 20)
    if rng.random() < 0.3:
        g = rng.uniform(0.7, 1.4)
        img = 255.0 * (np.clip(img, 0, 255) / 255.0) ** g
    if rng.random() < 0.05:
        grey = img @ np.array([0.299, 0.587, 0.114], np.float32)
        img = np.repeat(grey[..., None], 3, axis=2)
    if rng.random() < 0.15:
        img = img + rng.normal(0, rng.uniform(2, 8), img.shape).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


def _clear_of(boxes, x1, y1, x2, y2, margin=10):
    for b in boxes:
        if x1 < b[2] + margin and x2 > b[0] - margin and y1 < b[3] + margin and y2 > b[1] - margin:
            return False
    return True


def cutouts(img, boxes, rng):
    s = img.shape[0]
    for _ in range(rng.integers(1, 4)):
        w, h = rng.integers(16, s // 4), rng.integers(16, s // 4)
        x, y = rng.integers(0, s - w), rng.integers(0, s - h)
        if _clear_of(boxes, x, y, x + w, y + h):
            img[y:y + h, x:x + w] = rng.integers(0, 256, 3)
    return img


def grey_bands(img, boxes, rng):
    """Mimic the letterbox borders of non-square photos, away from the lenses."""
    s = img.shape[0]
    side = rng.integers(0, 4)
    d = int(rng.integers(8, s // 3))
    region = {0: (0, 0, s, d), 1: (0, s - d, s, s), 2: (0, 0, d, s), 3: (s - d, 0, s, s)}[side]
    if _clear_of(boxes, *region, margin=4):
        x1, y1, x2, y2 = region
        img[y1:y2, x1:x2] = PAD_VALUE
    return img


def finger(img, box, rng):
    """A finger or the edge of a hand over one side of a lens, as when someone holds
    the frame: a skin-coloured capsule from outside the box that covers up to a third
    of it. The lens box stays the whole aperture."""
    x1, y1, x2, y2 = box
    w, h = x2 - x1, y2 - y1
    if w < 12 or h < 12:
        return img
    ih, iw = img.shape[:2]
    side = rng.integers(0, 3)     # from the outer side, from below, from above
    reach = rng.uniform(0.08, 0.33)
    if side == 0:
        left = rng.random() < 0.5
        ex = x1 + reach * w if left else x2 - reach * w
        sx = ex + (-1 if left else 1) * rng.uniform(0.6, 1.2) * w
        ey = y1 + rng.uniform(0.2, 0.8) * h
        sy = ey + rng.uniform(-0.6, 0.6) * h
    else:
        below = side == 1
        ey = y2 - reach * h if below else y1 + reach * h
        sy = ey + (1 if below else -1) * rng.uniform(0.8, 1.5) * h
        ex = x1 + rng.uniform(0.1, 0.9) * w
        sx = ex + rng.uniform(-0.5, 0.5) * w
    thick = max(3, int(rng.uniform(0.25, 0.45) * h))
    # skin colour from just below the lens (the cheek), varied
    cy, cx = int(np.clip(y2 + 0.3 * h, 0, ih - 1)), int(np.clip((x1 + x2) / 2, 0, iw - 1))
    col = np.clip(img[cy, cx].astype(np.float32) * rng.uniform(0.8, 1.2) + rng.uniform(-15, 15, 3), 0, 255)
    mask = np.zeros(img.shape[:2], np.float32)
    cv2.line(mask, (int(sx), int(sy)), (int(ex), int(ey)), 1.0, thick, cv2.LINE_AA)
    k = max(3, (thick // 4) | 1)
    mask = cv2.GaussianBlur(mask, (k, k), 0)
    # lighter along the middle of the finger than at its sides, so that it reads as round
    shade = (0.75 + 0.25 * cv2.GaussianBlur(mask, (0, 0), max(1.0, thick / 4)))[..., None]
    mask = mask[..., None]
    out = img.astype(np.float32) * (1 - mask) + (col * shade) * mask
    return np.clip(out, 0, 255).astype(np.uint8)


def clutter(img, boxes, src, src_boxes, rng):
    """One to three patches of another picture (src, with its own lens boxes
    src_boxes, none of which a patch may hold) pasted with soft edges where they
    cover no lens: busy backgrounds, other faces' eyes and mouths, clothes."""
    (ih, iw), (nh, nw) = img.shape[:2], src.shape[:2]
    out = img.astype(np.float32)
    for _ in range(rng.integers(1, 4)):
        w = int(rng.integers(40, max(41, min(iw, nw) // 2)))
        h = int(rng.integers(40, max(41, min(ih, nh) // 2)))
        if w >= min(iw, nw) or h >= min(ih, nh):
            continue
        sx, sy = int(rng.integers(0, nw - w)), int(rng.integers(0, nh - h))
        x, y = int(rng.integers(0, iw - w)), int(rng.integers(0, ih - h))
        if not (_clear_of(src_boxes, sx, sy, sx + w, sy + h, margin=4) and _clear_of(boxes, x, y, x + w, y + h)):
            continue
        a = np.zeros((h, w), np.float32)
        f = max(2, min(w, h) // 8)
        a[f:-f, f:-f] = 1.0
        a = cv2.GaussianBlur(a, (0, 0), f / 2)[..., None]
        out[y:y + h, x:x + w] = out[y:y + h, x:x + w] * (1 - a) + np.asarray(src[sy:sy + h, sx:sx + w], np.float32) * a
    return np.clip(out, 0, 255).astype(np.uint8)


def side_light(img, rng):
    """Light falling from one side: a smooth brightness ramp across the picture with
    a soft bright or dark blob on it."""
    h, w = img.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    yy, xx = yy / h - 0.5, xx / w - 0.5
    t = rng.uniform(0, 2 * math.pi)
    field = 1.0 + rng.uniform(0.15, 0.45) * (math.cos(t) * xx + math.sin(t) * yy) * 2
    cx, cy, r = rng.uniform(-0.5, 0.5), rng.uniform(-0.5, 0.5), rng.uniform(0.15, 0.4)
    field += rng.uniform(-0.3, 0.3) * np.exp(-((xx - cx) ** 2 + (yy - cy) ** 2) / (2 * r * r))
    return np.clip(img.astype(np.float32) * field[..., None], 0, 255).astype(np.uint8)


def degrade(img, rng):
    """A small or poor photo: down-sized and blown up again, then JPEG-compressed."""
    s = img.shape[0]
    f = rng.uniform(0.4, 0.85)
    small = cv2.resize(img, (max(8, int(s * f)), max(8, int(s * f))), interpolation=cv2.INTER_AREA)
    img = cv2.resize(small, (s, s), interpolation=cv2.INTER_LINEAR)
    ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, int(rng.integers(30, 91))])
    return cv2.imdecode(buf, cv2.IMREAD_UNCHANGED) if ok else img


def make_sample(img, outlines, rng, crop, augment=True, others=None, wide_rot=0.0, fingers=0.0,
                photo=0.0, clutter_src=None, turn=0.0, photo_zoom=1.9, stretch=0.0):
    """img: cached 640x640x3 RGB uint8; outlines: list of lens polygons (input
    pixels); others: three more (image, outlines) to make a mosaic with, or None;
    wide_rot: share of the rotated samples turned by up to 30 degrees instead of 6
    (heads tilted far); fingers: share of samples with a finger over one lens;
    photo: share of samples made to look less like a studio picture (stretched,
    scaled up to photo_zoom rather than 1.35, clutter pasted from clutter_src =
    (image, outlines), side light, a small JPEG photo); turn: share of samples with
    the head turned aside (head_turn); stretch: share of the other samples
    stretched along one axis by up to 1.3 (photos resized without keeping their
    aspect), with nothing else of the photo look.
    Returns (image crop x crop x 3 uint8, boxes [M, 4], ignore [K, 4])."""
    if augment and others:
        img, outlines = mosaic([(img, outlines)] + list(others))
    else:
        img = np.array(img)  # copy out of the memmap
    real = bool(augment and photo and rng.random() < photo)
    stretched = bool(augment and stretch and not real and rng.random() < stretch)
    if real or stretched or (augment and rng.random() < 0.5):
        rot = 30.0 if wide_rot and rng.random() < wide_rot else 6.0
        img, outlines = random_affine(img, outlines, rng, max_rot=rot, scale=(0.55, photo_zoom if real else 1.35),
                                      stretch=1.3 if real or stretched else 1.0)
    if augment and rng.random() < 0.2:
        img, outlines = random_perspective(img, outlines, rng)
    if augment and turn and rng.random() < turn:
        img, outlines = head_turn(img, outlines, rng)
    boxes = boxes_from_outlines(outlines) if outlines else np.zeros((0, 4))

    if crop < INPUT:
        x0, y0 = crop_origin(boxes, crop, rng)
        img = img[y0:y0 + crop, x0:x0 + crop]
        boxes = boxes - np.array([x0, y0, x0, y0], np.float64)
    boxes, ignore = split_cut_boxes(boxes, img.shape[0])
    if augment:
        img, boxes, ignore = photometric_and_flip(img, boxes, ignore, rng, fingers, real, clutter_src)
    return np.ascontiguousarray(img), boxes, ignore


def crop_origin(boxes, crop, rng):
    """(x0, y0) of a crop x crop window of the 640 input: nine times in ten around both
    lenses (or one whole lens when the pair does not fit), else anywhere."""
    if len(boxes) and rng.random() < 0.9:
        ux1, uy1 = boxes[:, 0].min(), boxes[:, 1].min()
        ux2, uy2 = boxes[:, 2].max(), boxes[:, 3].max()
        if ux2 - ux1 > crop or uy2 - uy1 > crop:
            # the pair does not fit: frame one lens fully
            b = boxes[rng.integers(len(boxes))]
            ux1, uy1, ux2, uy2 = b
        lo_x, hi_x = max(0, math.ceil(ux2 - crop)), min(INPUT - crop, math.floor(ux1))
        lo_y, hi_y = max(0, math.ceil(uy2 - crop)), min(INPUT - crop, math.floor(uy1))
        x0 = int(rng.integers(lo_x, hi_x + 1)) if hi_x >= lo_x else int(np.clip((ux1 + ux2 - crop) / 2, 0, INPUT - crop))
        y0 = int(rng.integers(lo_y, hi_y + 1)) if hi_y >= lo_y else int(np.clip((uy1 + uy2 - crop) / 2, 0, INPUT - crop))
        return x0, y0
    return int(rng.integers(0, INPUT - crop + 1)), int(rng.integers(0, INPUT - crop + 1))


def split_cut_boxes(boxes, s):
    """(boxes wholly inside the s x s picture, the visible parts of those cut by its
    border: cells there are ignored by the loss)."""
    keep, ign = [], []
    for b in boxes:
        vis_w = min(b[2], s) - max(b[0], 0)
        vis_h = min(b[3], s) - max(b[1], 0)
        if b[0] >= 0 and b[1] >= 0 and b[2] <= s and b[3] <= s:
            keep.append(b)
        elif vis_w > 0 and vis_h > 0:
            ign.append(np.clip(b, 0, s))
    return np.asarray(keep, np.float64).reshape(-1, 4), np.asarray(ign, np.float64).reshape(-1, 4)


def photometric_and_flip(img, boxes, ignore, rng, fingers, real, clutter_src):
    """A finger over a lens, a horizontal flip, and the colour, cut-out, band, blur and
    (for photo-like samples) clutter, side-light and small-photo changes."""
    s = img.shape[0]
    img = np.ascontiguousarray(img)
    if fingers and len(boxes) and rng.random() < fingers:
        img = finger(img, boxes[rng.integers(len(boxes))], rng)
    if rng.random() < 0.5:
        img = img[:, ::-1].copy()
        boxes = np.stack([s - boxes[:, 2], boxes[:, 1], s - boxes[:, 0], boxes[:, 3]], 1) if len(boxes) else boxes
        ignore = np.stack([s - ignore[:, 2], ignore[:, 1], s - ignore[:, 0], ignore[:, 3]], 1) if len(ignore) else ignore
    allb = list(boxes) + list(ignore)
    if real:
        if clutter_src is not None and rng.random() < 0.6:
            src, src_outl = clutter_src
            img = clutter(img, allb, np.asarray(src), boxes_from_outlines(src_outl) if src_outl else [], rng)
        if rng.random() < 0.5:
            img = side_light(img, rng)
    img = colour_jitter(img, rng)
    if rng.random() < 0.3:
        img = cutouts(img, allb, rng)
    if rng.random() < 0.12:
        img = grey_bands(img, allb, rng)
    if rng.random() < 0.1:
        k = 3 if rng.random() < 0.7 else 5
        img = cv2.GaussianBlur(img, (k, k), 0)
    if real and rng.random() < 0.5:
        img = degrade(img, rng)
    return img, boxes, ignore
