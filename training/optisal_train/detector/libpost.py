"""The library's detection post-processing and pair selection in Python, used for
validation during training and as a fallback when the C++ probe is not built. The C++
probe is the reference for published figures; test_geometry.py holds these rules against
its answers (optisal-probe geometry) on the same inputs."""
import math

import cv2
import numpy as np

from .common import box_iou, cv_round_rect, library_scale_box

# What the library's detector and pair selection use (detector/LensDetector.h,
# engine/LensGeometry.h).
MAX_CANDIDATES = 4096       # rows above the threshold that go into the suppression
MAX_PAIR_GAP = 1.2          # gap along the centre line, in mean box widths
MAX_PAIR_SIZE_RATIO = 2.0   # larger over smaller width, and height
MAX_PAIR_OVERLAP = 0.5      # intersection over the smaller box's area
PAIR_SEARCH_BOXES = 32      # boxes, in order of area, searched for a pair


def library_detect(rows, w0, h0, conf=0.4, nms=0.4):
    """rows: [N, 6] model output in input pixels. Returns list of
    (rect [x, y, w, h] ints in photo pixels, confidence), highest first: the rows strictly
    above conf (the MAX_CANDIDATES most confident, earlier rows first on ties, in their
    order), mapped and rounded, then cv2.dnn.NMSBoxes, the library's own call."""
    rows = np.asarray(rows, np.float32).reshape(-1, 6)
    index = np.nonzero(rows[:, 4] > np.float32(conf))[0]
    if len(index) > MAX_CANDIDATES:
        order = np.lexsort((index, -rows[index, 4]))  # by falling score, then by row
        index = np.sort(index[order[:MAX_CANDIDATES]])
    boxes, scores = [], []
    for r in rows[index]:
        x, y, w, h = library_scale_box(r[0], r[1], r[2], r[3], w0, h0)
        boxes.append(cv_round_rect(x, y, w, h))
        scores.append(float(r[4]))
    keep = cv2.dnn.NMSBoxes(boxes, scores, conf, nms, eta=1.0, top_k=0) if boxes else []
    return [(boxes[i], scores[i]) for i in np.asarray(keep, int).reshape(-1)]


def pair_gap(a, b):
    """The part of the line joining the centres of rects a and b ([x, y, w, h]) that lies
    outside both, in mean box widths; negative when they overlap along it."""
    dx = (b[0] + b[2] * 0.5) - (a[0] + a[2] * 0.5)
    dy = (b[1] + b[3] * 0.5) - (a[1] + a[3] * 0.5)
    distance = math.hypot(dx, dy)
    if distance == 0.0:
        return -math.inf
    ux, uy = abs(dx) / distance, abs(dy) / distance

    def half_chord(r):
        along_x = r[2] * 0.5 / ux if ux > 0.0 else math.inf
        along_y = r[3] * 0.5 / uy if uy > 0.0 else math.inf
        return min(along_x, along_y)

    return (distance - half_chord(a) - half_chord(b)) / ((a[2] + b[2]) * 0.5)


def is_lens_pair(a, b):
    """True when rects a and b can be the two lenses of one frame."""
    if min(a[2], a[3], b[2], b[3]) <= 0:
        return False
    if max(a[2], b[2]) / min(a[2], b[2]) > MAX_PAIR_SIZE_RATIO or \
            max(a[3], b[3]) / min(a[3], b[3]) > MAX_PAIR_SIZE_RATIO:
        return False
    iw = max(0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    ih = max(0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    if iw * ih > MAX_PAIR_OVERLAP * min(a[2] * a[3], b[2] * b[3]):
        return False
    return pair_gap(a, b) <= MAX_PAIR_GAP


def select_pair(dets):
    """The library's pair selection on (rect, confidence) detections in the detector's
    order: the first pair, in order of falling area (equal areas keep their order), that
    can be the two lenses of one frame, among the PAIR_SEARCH_BOXES largest; ordered by x
    (on equal x the larger first). None when there is none."""
    rects = [d[0] for d in dets]
    order = sorted(range(len(rects)), key=lambda i: -(rects[i][2] * rects[i][3]))[:PAIR_SEARCH_BOXES]
    for n, i in enumerate(order):
        for j in order[n + 1:]:
            if is_lens_pair(rects[i], rects[j]):
                a, b = rects[i], rects[j]
                return [b, a] if b[0] < a[0] else [a, b]
    return None


def has_stray(dets, truth, thr=0.3):
    """True when some detection (rect [x, y, w, h], confidence) overlaps no
    true lens rect [x, y, w, h] by IoU thr or more: a box on a chin, a mouth or
    the background, which can win the largest-two selection."""
    xyxy = [[x, y, x + w, y + h] for x, y, w, h in truth]
    return any(max((box_iou([x, y, x + w, y + h], t) for t in xyxy), default=0.0) < thr
               for (x, y, w, h), _ in dets)


def pair_metrics(results):
    """results: list of (pair or None, truth [[x, y, w, h], [x, y, w, h]]).
    Returns a dict of the figures reported in the model card."""
    ok, werr, herr, wsig, hsig = 0, [], [], [], []
    for pair, truth in results:
        if pair is None:
            continue
        ious = []
        for p, t in zip(pair, truth):
            ious.append(box_iou([p[0], p[1], p[0] + p[2], p[1] + p[3]], [t[0], t[1], t[0] + t[2], t[1] + t[3]]))
            werr.append(abs(p[2] - t[2]) / t[2])
            herr.append(abs(p[3] - t[3]) / t[3])
            wsig.append((p[2] - t[2]) / t[2])
            hsig.append((p[3] - t[3]) / t[3])
        ok += all(i >= 0.9 for i in ious)
    n = max(len(results), 1)
    q = (lambda a, p: float(np.percentile(a, p)) * 100 if a else float("nan"))
    return {"n": len(results), "found": sum(p is not None for p, _ in results),
            "both_iou90": ok / n * 100, "w_med": q(werr, 50), "w_p95": q(werr, 95),
            "h_med": q(herr, 50), "h_p95": q(herr, 95),
            # signed medians: a box that is too wide on the whole shows here
            "w_bias": q(wsig, 50), "h_bias": q(hsig, 50)}
