"""What the lenses do to the photo: their masks, tints, reflections and, for the
realistic composites, the optics of prescription lenses (minification or
magnification of what lies behind them, the thick edge of strong minus lenses)
and the lights mirrored in them in the anti-reflection coating's hue."""
import math

import cv2
import numpy as np



def lens_masks(W, H, outlines_px, roi):
    """Anti-aliased float masks of each lens inside roi (x0, y0, x1, y1)."""
    x0, y0, x1, y1 = roi
    out = []
    for poly in outlines_px:
        m = np.zeros((y1 - y0, x1 - x0), np.uint8)
        q = np.round((poly - [x0, y0]) * 16).astype(np.int32)
        cv2.fillPoly(m, [q], 255, lineType=cv2.LINE_AA, shift=4)
        out.append(m.astype(np.float32) / 255.0)
    return out


def glare_map(rng, h, w, box, scale_px):
    """Reflections on one lens in a roi of size h x w; box = lens bbox in roi px."""
    g = np.zeros((h, w), np.float32)
    bx, by, bw, bh = box
    n = rng.choice([0, 1, 2, 3], p=[0.35, 0.35, 0.2, 0.1])
    for _ in range(n):
        kind = rng.choice(["blob", "window", "streak"], p=[0.45, 0.35, 0.2])
        cx = bx + rng.uniform(0.05, 0.95) * bw
        cy = by + rng.uniform(0.05, 0.95) * bh
        layer = np.zeros_like(g)
        if kind == "blob":
            ax = (int(rng.uniform(0.08, 0.45) * bw) + 1, int(rng.uniform(0.06, 0.35) * bh) + 1)
            cv2.ellipse(layer, (int(cx), int(cy)), ax, rng.uniform(0, 180), 0, 360, 1.0, -1, cv2.LINE_AA)
            layer = cv2.GaussianBlur(layer, (0, 0), max(ax) * rng.uniform(0.2, 0.7) + 0.5)
            inten = rng.uniform(0.15, 0.75)
        elif kind == "window":
            ww, hh = rng.uniform(0.15, 0.6) * bw, rng.uniform(0.15, 0.6) * bh
            ang = rng.uniform(-25, 25)
            rect = cv2.boxPoints(((cx, cy), (ww, hh), ang))
            cv2.fillConvexPoly(layer, np.round(rect * 16).astype(np.int32), 1.0, cv2.LINE_AA, 4)
            if rng.random() < 0.6:   # window bars
                t = max(1, int(rng.uniform(0.03, 0.08) * ww))
                cv2.line(layer, (int(cx), int(cy - hh)), (int(cx), int(cy + hh)), 0.0, t)
                cv2.line(layer, (int(cx - ww), int(cy)), (int(cx + ww), int(cy)), 0.0, t)
            layer = cv2.GaussianBlur(layer, (0, 0), rng.uniform(0.5, 0.12 * max(ww, hh) + 0.6))
            inten = rng.uniform(0.1, 0.5)
        else:
            ang = rng.uniform(20, 70) * rng.choice([-1, 1])
            L = rng.uniform(0.4, 1.2) * max(bw, bh)
            dx, dy = math.cos(math.radians(ang)) * L / 2, math.sin(math.radians(ang)) * L / 2
            th = max(1, int(rng.uniform(0.04, 0.15) * bw))
            cv2.line(layer, (int(cx - dx), int(cy - dy)), (int(cx + dx), int(cy + dy)), 1.0, th, cv2.LINE_AA)
            layer = cv2.GaussianBlur(layer, (0, 0), th * rng.uniform(0.4, 1.2) + 0.5)
            inten = rng.uniform(0.1, 0.45)
        g = np.maximum(g, layer * inten)
    if rng.random() < 0.4:  # broad faint reflection of the room
        yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
        ang = rng.uniform(0, 2 * math.pi)
        grad = np.cos(ang) * (xx - bx) / (bw + 1) + np.sin(ang) * (yy - by) / (bh + 1)
        g = np.maximum(g, np.clip(grad, 0, 1) * rng.uniform(0.03, 0.14))
    return g


# The light each tint lets reach the camera from behind the lens, per channel (BGR).
# The eye behind a lens is lit through it and seen through it, so what the camera
# gets from there is about the square of the lens's transmission: that matters for
# sunglass lenses (22-33 % transmission, the eye seen at 1-11 % of its light, as
# sunglasses look in photos); light tints are given by how they look.
SUNGLASS_LENSES = {"sun_grey": (0.22, 0.22, 0.23), "sun_brown": (0.12, 0.22, 0.33), "sun_green": (0.18, 0.26, 0.20)}
TINTS = {
    "none": ((1, 1, 1), 1.0), "grey_light": ((0.85, 0.85, 0.85), 1.0), "brown_light": ((0.70, 0.82, 0.92), 1.0),
    "blue_light": ((0.95, 0.85, 0.78), 1.0), "yellow": ((0.55, 0.92, 0.97), 1.0),
    "rose": ((0.85, 0.80, 0.97), 1.0),
}
TINTS.update({name: (tuple(t * t for t in lens), 1.0) for name, lens in SUNGLASS_LENSES.items()})
# a pupil is hidden when at most this share of its light reaches the camera: behind
# a sunglass lens (at most 11 %) it cannot be made out, behind a graded tint with
# 20 % or more of the light at the pupil row it plainly can
HIDDEN_LIGHT = 0.15


def sample_tint(rng, sunglasses=False):
    if sunglasses and rng.random() < 0.6:
        return rng.choice(["sun_grey", "sun_brown", "sun_green"])
    u = rng.random()
    if u < 0.72:
        return "none"
    if u < 0.96:
        return rng.choice(["grey_light", "brown_light", "blue_light", "yellow", "rose"])
    return rng.choice(["sun_grey", "sun_brown", "sun_green"])



# ----------------------------------------------------------------------------- prescription lenses

def sample_powers(rng):
    """Spherical powers (dioptres) of the two lenses: most wearers are short-sighted
    (minus lenses, which minify), a quarter long-sighted (plus, magnify), some plano."""
    u = rng.random()
    if u < 0.55:
        p = -float(np.clip(rng.gamma(2.2, 1.2), 0.25, 9.0))
    elif u < 0.8:
        p = float(np.clip(rng.gamma(2.0, 0.8), 0.25, 4.5))
    else:
        p = float(rng.uniform(-0.25, 0.25))
    return [p, p + float(np.clip(rng.normal(0, 0.35), -1.0, 1.0))]


def power_magnification(power, depth_m):
    """How much a thin lens of this power magnifies what lies depth_m behind it,
    seen from far in front (minus lenses below 1)."""
    return 1.0 / (1.0 - depth_m * power)


def inside_distance(mask):
    """Distance in pixels from each pixel inside a lens mask to its outline."""
    m = (mask > 0.5).astype(np.uint8) * 255
    return cv2.distanceTransform(m, cv2.DIST_L2, cv2.DIST_MASK_PRECISE)


def power_rings(rng, roi, mask, centre, power, ppmm):
    """The thick edge of a minus lens: next to the outline a band shows the face
    again, minified further and lighter, with a darker line along its inner side
    (the 'rings' of strong minus lenses). Changes roi inside the lens only."""
    if power > -1.5:
        return roi
    h, w = mask.shape
    d = inside_distance(mask)
    width = rng.uniform(0.12, 0.25) * -power * ppmm            # px
    xx = np.arange(w, dtype=np.float32)[None, :]
    temporal = np.clip(np.abs(xx - centre[0]) / (0.5 * w + 1e-6), 0, 1)
    wmap = width * (0.6 + 0.8 * temporal)
    band = np.clip(1.0 - d / np.maximum(wmap, 1.0), 0, 1) * (mask > 0.5)
    k = rng.uniform(0.8, 0.92)
    M = np.array([[k, 0, centre[0] * (1 - k)], [0, k, centre[1] * (1 - k)]], np.float32)
    again = cv2.warpAffine(roi, M, (w, h), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT_101)
    again = np.clip(again * rng.uniform(1.0, 1.2) + rng.uniform(0.0, 0.06), 0, 1)
    a = (band * rng.uniform(0.25, 0.6))[..., None]
    out = roi * (1 - a) + again * a
    line = np.exp(-((d - wmap) / np.maximum(0.35 * ppmm, 0.7)) ** 2) * (mask > 0.5) * rng.uniform(0.05, 0.2)
    return out * (1 - line[..., None])


AR_HUES = np.array([[0.45, 1.0, 0.5], [1.0, 0.5, 0.95], [1.0, 0.75, 0.45], [0.45, 0.85, 1.0], [1.0, 1.0, 1.0]],
                   np.float32)
# share of the realistic photos whose coating reflects its hue strongly over the whole
# reflection (as some blue and green coatings do); the others show a whitish
# reflection with the hue only on its soft edges, as real portraits mostly do
SATURATED_COATING = 0.1


def coating_colours(layer, hue, fringe):
    """A reflection (h x w, its strength) in the colours an anti-reflection coating
    gives it: white where it is bright (a mirrored light saturates towards white),
    the coating's hue on the faint edges it falls off through. fringe (0-1): how
    much of the hue the edges take. Returns h x w x 3."""
    peak = float(layer.max())
    if peak <= 0:
        return np.zeros(layer.shape + (3,), np.float32)
    edge = (1.0 - np.clip(layer / peak, 0, 1))[..., None]
    col = 1.0 - fringe * edge * (1.0 - np.asarray(hue, np.float32))
    return layer[..., None] * col


def light_reflections(rng, h, w, boxes, whitish=False):
    """Reflections of the lights and windows in front of the wearer, which stand at
    nearly the same place in both lenses, in the hue of the anti-reflection coating:
    soft panels (softboxes, windows), small bright spots (lamps, flash) and a faint
    sheen of the coating over the whole lens. Returns one (h x w x 3) light layer
    per lens (screen-blended by the caller) in lens-box pixels of the roi.
    whitish: the reflections are white with the hue on their edges, except for a
    SATURATED_COATING share of the calls, and fainter."""
    hue = AR_HUES[int(rng.choice(len(AR_HUES), p=[0.35, 0.25, 0.15, 0.1, 0.15]))]
    saturated = not whitish or rng.random() < SATURATED_COATING
    gain = 1.0 if saturated else rng.uniform(0.45, 0.9)
    fringe = rng.uniform(0.5, 1.0)
    layers = [np.zeros((h, w), np.float32) for _ in boxes]
    panels = int(rng.choice([0, 1, 2], p=[0.35, 0.45, 0.2]))
    for _ in range(panels):
        u, v = rng.uniform(0.05, 0.95), rng.uniform(0.05, 0.9)
        pw, ph = rng.uniform(0.1, 0.45), rng.uniform(0.08, 0.4)
        ang = rng.uniform(-20, 20)
        inten = rng.uniform(0.06, 0.4)
        soft = rng.uniform(0.05, 0.4)
        for k, (bx, by, bw, bh) in enumerate(boxes):
            du = rng.normal(0, 0.03)
            rect = cv2.boxPoints(((bx + (u + du) * bw, by + v * bh), (pw * bw, ph * bh), ang))
            lay = np.zeros((h, w), np.float32)
            cv2.fillConvexPoly(lay, np.round(rect * 16).astype(np.int32), 1.0, cv2.LINE_AA, 4)
            lay = cv2.GaussianBlur(lay, (0, 0), soft * max(pw * bw, ph * bh) + 0.5)
            layers[k] = np.maximum(layers[k], lay * inten)
    if rng.random() < 0.35:
        u, v = rng.uniform(0.1, 0.9), rng.uniform(0.1, 0.8)
        r = rng.uniform(0.015, 0.05)
        inten = rng.uniform(0.4, 0.95)
        for k, (bx, by, bw, bh) in enumerate(boxes):
            lay = np.zeros((h, w), np.float32)
            c = (int(round((bx + u * bw) * 16)), int(round((by + v * bh) * 16)))
            cv2.circle(lay, c, max(int(r * bw * 16), 8), 1.0, -1, cv2.LINE_AA, 4)
            lay = cv2.GaussianBlur(lay, (0, 0), max(r * bw * 0.5, 0.5))
            layers[k] = np.maximum(layers[k], lay * inten)
    sheen = rng.uniform(0.0, 0.05)
    if saturated:
        return [np.clip(l + sheen, 0, 1)[..., None] * hue for l in layers]
    pale = 1.0 - 0.4 * (1.0 - hue)        # the sheen: a faint wash of a paler hue
    return [np.clip(coating_colours(l * gain, hue, fringe) + sheen * gain * pale, 0, 1) for l in layers]
