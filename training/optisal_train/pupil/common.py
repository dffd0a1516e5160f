"""Shared pieces of the pupil-locator training: the annotated faces, the crop the
engine cuts, the locator's preprocessing and its exact decoding of the two maps.

Everything here mirrors what the C++ library does, so that training sees the
very tensors the library builds and evaluation reads the peak as it does.
"""
import csv
import math
import os

import cv2
import numpy as np

from .. import paths
from ..split import person_of


INPUT = 512
GRID = 128
MEAN = np.array([0.485, 0.456, 0.406], np.float32)  # RGB
STD = np.array([0.229, 0.224, 0.225], np.float32)
GREY = (114, 114, 114)




def load_annotated_faces():
    """Rows of pupils_eyes.csv with the .tem points: list of dicts."""
    out = []
    with open(os.path.join(paths.FACES, "pupils_eyes.csv"), newline="") as f:
        for row in csv.DictReader(f):
            rel = row["image"]
            pts = read_tem(os.path.join(paths.FACES, os.path.splitext(rel)[0] + ".tem"))
            pl = (float(row["pupil_imgleft_x"]), float(row["pupil_imgleft_y"]))
            pr = (float(row["pupil_imgright_x"]), float(row["pupil_imgright_y"]))
            ipd = math.hypot(pr[0] - pl[0], pr[1] - pl[1])

            def fl(k):
                return float(row[k]) if row[k] not in ("", None) else None

            rl, rr = fl("iris_r_imgleft"), fl("iris_r_imgright")
            if rl is None or rr is None:
                rl = rr = 0.09 * ipd
            corners = None
            if row.get("eyeL_outer_x") not in ("", None):
                corners = [[(fl("eyeL_outer_x"), fl("eyeL_outer_y")), (fl("eyeL_inner_x"), fl("eyeL_inner_y"))],
                           [(fl("eyeR_inner_x"), fl("eyeR_inner_y")), (fl("eyeR_outer_x"), fl("eyeR_outer_y"))]]
            lids = None
            if int(row["n_points"]) == 189 and len(pts) >= 34:
                # upper lid 18..22 (left eye, outer->inner), 23..27 (right, inner->outer);
                # lower lid 28..30 (left), 31..33 (right)
                lids = [np.array(pts[18:23] + pts[28:31][::-1], np.float32),
                        np.array(pts[23:28] + pts[31:34][::-1], np.float32)]
            out.append(dict(image=rel, person=person_of(rel), width=int(row["width"]),
                            height=int(row["height"]), pupils=[pl, pr], iris_r=[rl, rr],
                            ipd=ipd, corners=corners, lids=lids))
    return out


def read_tem(path):
    with open(path) as f:
        lines = f.read().split("\n")
    n = int(lines[0].strip())
    pts = []
    for ln in lines[1:1 + n]:
        a = ln.split()
        pts.append((float(a[0]), float(a[1])))
    return pts


def eye_lens_box(corners, scale_w=1.65, scale_h=1.15, dy=0.0):
    """A lens-sized box around one eye from its two corners, as a rim detector
    would report it: width 1.65 and height 1.15 eye widths, centred on the
    corners' midpoint (dy in eye widths, positive = box lower)."""
    (ax, ay), (bx, by) = corners
    ew = math.hypot(bx - ax, by - ay)
    cx, cy = (ax + bx) / 2, (ay + by) / 2 + dy * ew
    w, h = scale_w * ew, scale_h * ew
    return [cx - w / 2, cy - h / 2, w, h]


# ---------------------------------------------------------------- engine crop
def engine_square(box):
    """The largest centred square of an integer lens box (x, y, w, h)."""
    x, y, w, h = (int(v) for v in box)
    half = int(abs(w - h) * 0.5)
    if w > h:
        return x + half, y, h
    return x, y + half, w


def pad_to_square(crop):
    """Grey border to a square; returns (square, left, top)."""
    ch, cw = crop.shape[:2]
    diff = abs(cw - ch)
    half = diff // 2
    top = bottom = left = right = 0
    if cw > ch:
        top, bottom = half, diff - half
    else:
        left, right = half, diff - half
    if diff == 0:
        return crop, 0, 0
    sq = cv2.copyMakeBorder(crop, top, bottom, left, right, cv2.BORDER_CONSTANT, value=GREY)
    return sq, left, top


def resize_input(crop):
    """Crop (BGR uint8) -> 512x512 BGR uint8 as the locator resizes it, with
    the border offsets and the side of the bordered square."""
    sq, left, top = pad_to_square(crop)
    img = cv2.resize(sq, (INPUT, INPUT), interpolation=cv2.INTER_LINEAR)
    return img, left, top, sq.shape[0]


def normalise(img512):
    """512x512 BGR uint8 -> [3, 512, 512] float32, RGB planes, (v/255-mean)/std
    computed in double on the single-precision constants."""
    rgb = img512[:, :, ::-1].astype(np.float64) / 255.0
    mean = MEAN.astype(np.float64)
    std = STD.astype(np.float64)
    return ((rgb - mean) / std).astype(np.float32).transpose(2, 0, 1).copy()


# ---------------------------------------------------------------- decoding
def sigmoid_like_library(v):
    v = np.asarray(v, np.float32)
    with np.errstate(over="ignore"):
        e = np.exp(-v).astype(np.float32)
        den = (np.float32(1.0) + e).astype(np.float32)
    return (1.0 / den.astype(np.float64)).astype(np.float32)


def decode(out1, out2, side, left, top, crop_w, crop_h):
    """The library's decoding: returns (x, y, score) in crop pixels; score -1
    when the peak lies outside the crop's inner band."""
    heat = sigmoid_like_library(np.asarray(out1, np.float32).reshape(-1)[:GRID * GRID])
    i = int(np.argmax(heat))  # first maximum in row-major order
    row, col = divmod(i, GRID)
    s = np.float32(side) / np.float32(GRID)
    x = np.float32(col) * s - np.float32(left)
    y = np.float32(row) * s - np.float32(top)
    score = np.float32(np.asarray(out2, np.float32).reshape(-1)[i]) * s
    xl, xh = int(crop_w * 0.1), int(crop_w * 0.9)
    yl, yh = int(crop_h * 0.1), int(crop_h * 0.9)
    if not (xl < x < xh and yl < y < yh):
        score = np.float32(-1.0)
    return float(x), float(y), float(score)


def target_cell(px, py, side, left=0, top=0):
    """Continuous heat-map coordinates of a point given in crop pixels: the
    decoder puts cell (c, r) at (c*s - left, r*s - top), s = side/128."""
    s = side / GRID
    return (px + left) / s, (py + top) / s
