"""Shared helpers of the lens-detector training: the library's letterbox, box
mapping, manifest reading and the person split."""
import math
import os

import cv2
import numpy as np

from .. import paths
from ..split import is_test_person, person_of

INPUT = 640
PAD_VALUE = 114


def _roundf(v):
    """C roundf on a 32-bit float: halves away from zero."""
    v = float(np.float32(v))
    return int(math.floor(v + 0.5)) if v >= 0 else -int(math.floor(-v + 0.5))


def letterbox_gain(cols, rows, size=INPUT):
    """The scale of the library's letterbox (a 32-bit float): the smaller side ratio."""
    f = np.float32
    rw = f(size) / f(cols)
    rh = f(size) / f(rows)
    return rh if rh <= rw else rw


def letterbox_geometry(cols, rows, size=INPUT):
    """Return (uw, uh, top, bottom, left, right) exactly as the library's
    letterbox computes them, in 32-bit float arithmetic."""
    f = np.float32
    r = letterbox_gain(cols, rows, size)
    uw = _roundf(f(cols) * r)
    uh = _roundf(f(rows) * r)
    dw = f(size - uw) * f(0.5)
    dh = f(size - uh) * f(0.5)
    tenth = f(0.1)
    top = _roundf(dh - tenth)
    bottom = _roundf(dh + tenth)
    left = _roundf(dw - tenth)
    right = _roundf(dw + tenth)
    return uw, uh, top, bottom, left, right


def letterbox_bgr(img_bgr, size=INPUT):
    """Letterbox a BGR photo into a size x size RGB uint8 image exactly as the
    library does. Returns (image, (sx, sy, left, top)) where photo pixel
    coordinates map to input coordinates as x_in = x * sx + left."""
    rows, cols = img_bgr.shape[:2]
    uw, uh, top, bottom, left, right = letterbox_geometry(cols, rows, size)
    rgb = cv2.cvtColor(img_bgr, cv2.COLOR_BGR2RGB)
    if (uw, uh) == (cols, rows):
        res = rgb.copy()
    else:
        res = cv2.resize(rgb, (uw, uh), interpolation=cv2.INTER_LINEAR)
    out = cv2.copyMakeBorder(res, top, bottom, left, right, cv2.BORDER_CONSTANT,
                             value=(PAD_VALUE, PAD_VALUE, PAD_VALUE))
    assert out.shape[:2] == (size, size), out.shape
    return out, (uw / cols, uh / rows, left, top)


def library_scale_box(x1, y1, x2, y2, w0, h0, size=INPUT):
    """The library's mapping of an input-pixel box (corners) back to the photo, through
    the gain and the left and top borders of its letterbox: returns float (x, y, w, h)
    clipped like the library, before rounding."""
    f = np.float32
    gain = letterbox_gain(w0, h0, size)
    _, _, top, _, left, _ = letterbox_geometry(w0, h0, size)
    padx, pady = f(left), f(top)
    x = (f(x1) - padx) / gain
    y = (f(y1) - pady) / gain
    w = (f(x2) - f(x1)) / gain
    h = (f(y2) - f(y1)) / gain
    x = f(w0) if x > w0 else x
    x = x if x > 0 else f(0)
    y = f(h0) if y > h0 else y
    y = y if y > 0 else f(0)
    w = f(w0) - x if w > w0 - x else w
    w = w if w > 0 else f(0)
    h = f(h0) - y if h > h0 - y else h
    h = h if h > 0 else f(0)
    return float(x), float(y), float(w), float(h)


def cv_round_rect(x, y, w, h):
    """OpenCV's float-to-int rectangle rounding (nearest, ties to even)."""
    return [int(np.rint(np.float32(v))) for v in (x, y, w, h)]


def usable_for_training(rec):
    """Train/val composites of training people only (guards against any test
    person showing up in a train/val split)."""
    return rec.get("split") in ("train", "val") and not is_test_person(rec["person"])


def negative_faces():
    """Photos of training people without glasses (negatives), as paths."""
    out = []
    for sub in ("neutral_front", "smiling_front"):
        d = os.path.join(paths.FACES, sub)
        for name in sorted(os.listdir(d)):
            if not name.endswith(".jpg"):
                continue
            person = person_of(sub + "/" + name)
            if not is_test_person(person):
                out.append((person, os.path.join(d, name)))
    d = os.path.join(paths.FACES, "lisa")
    for name in sorted(os.listdir(d)):
        if name.endswith(".jpg"):
            out.append(("lisa", os.path.join(d, name)))
    return out


def box_iou(a, b):
    """IoU of two [x1, y1, x2, y2] boxes (torchvision.ops.box_iou); 0 for two boxes
    without area."""
    import torch
    from torchvision.ops import box_iou as pairwise_iou
    iou = float(pairwise_iou(torch.tensor([a], dtype=torch.float64), torch.tensor([b], dtype=torch.float64))[0, 0])
    return iou if iou == iou else 0.0
