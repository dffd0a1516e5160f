"""Python copy of the library's detection post-processing and pair selection,
used for validation during training and as a fallback when the C++ probe is
not built. The C++ probe is the reference for published figures."""
import numpy as np

from .common import box_iou, cv_round_rect, library_scale_box


def rect_iou(a, b):
    """IoU of integer rectangles [x, y, w, h] as cv::Rect computes it."""
    x1, y1 = max(a[0], b[0]), max(a[1], b[1])
    x2, y2 = min(a[0] + a[2], b[0] + b[2]), min(a[1] + a[3], b[1] + b[3])
    inter = max(0, x2 - x1) * max(0, y2 - y1)
    union = a[2] * a[3] + b[2] * b[3] - inter
    return inter / union if union > 0 else 0.0


def nms_boxes(boxes, scores, score_thr, iou_thr):
    order = sorted([i for i, s in enumerate(scores) if s > score_thr], key=lambda i: -scores[i])
    keep = []
    for i in order:
        if all(rect_iou(boxes[i], boxes[k]) <= iou_thr for k in keep):
            keep.append(i)
    return keep


def library_detect(rows, w0, h0, conf=0.4, nms=0.4):
    """rows: [N, 6] model output in input pixels. Returns list of
    (rect [x, y, w, h] ints in photo pixels, confidence), highest first."""
    rows = np.asarray(rows, np.float32)
    sel = rows[rows[:, 4] > np.float32(conf)]
    boxes, scores = [], []
    for r in sel:
        x, y, w, h = library_scale_box(r[0], r[1], r[2], r[3], w0, h0)
        boxes.append(cv_round_rect(x, y, w, h))
        scores.append(float(r[4]))
    keep = nms_boxes(boxes, scores, conf, nms)
    return [(boxes[i], scores[i]) for i in keep]


def select_pair(dets):
    """The library's pair selection: two largest by area, ordered by x."""
    if len(dets) < 2:
        return None
    order = sorted(range(len(dets)), key=lambda i: -(dets[i][0][2] * dets[i][0][3]))  # stable
    a, b = dets[order[0]][0], dets[order[1]][0]
    return [b, a] if b[0] < a[0] else [a, b]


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
