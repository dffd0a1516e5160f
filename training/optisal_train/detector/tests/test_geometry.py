"""Letterbox, box mapping, library post-processing copy and augmentation
geometry of the lens-detector training."""
import math

import cv2
import numpy as np
import pytest

from optisal_train.detector.augment import clutter, finger, head_turn, make_sample, mosaic, random_affine, random_perspective
from optisal_train.detector.common import (cv_round_rect, letterbox_bgr, letterbox_geometry, library_scale_box,
                                           usable_for_training)
from optisal_train.detector.libpost import has_stray, library_detect, nms_boxes, select_pair


@pytest.mark.parametrize("cols,rows,expect", [
    (640, 640, (640, 640, 0, 0, 0, 0)),
    (1280, 720, (640, 360, 140, 140, 0, 0)),
    (1000, 751, (640, 481, 79, 80, 0, 0)),
    (320, 240, (640, 480, 80, 80, 0, 0)),
    (3, 1000, (2, 640, 0, 0, 319, 319)),
    (1350, 1800, (480, 640, 0, 0, 80, 80)),
])
def test_letterbox_geometry_matches_library(cols, rows, expect):
    assert letterbox_geometry(cols, rows) == expect


def test_letterbox_image_rgb_and_grey_border():
    img = np.zeros((720, 1280, 3), np.uint8)
    img[:] = (10, 20, 30)  # BGR
    out, (sx, sy, left, top) = letterbox_bgr(img)
    assert out.shape == (640, 640, 3)
    assert (out[:140] == 114).all() and (out[500:] == 114).all()
    assert tuple(out[300, 300]) == (30, 20, 10)
    assert (sx, sy, left, top) == (0.5, 0.5, 0, 140)


@pytest.mark.parametrize("w0,h0,row,rect", [
    (1280, 720, (100, 200, 300, 400), [200, 120, 400, 400]),
    (1280, 720, (600, 100, 700, 200), [1200, 0, 80, 200]),
    (1280, 720, (650, 300, 670, 320), [1280, 320, 0, 40]),
    (1000, 751, (100, 100, 150, 150), [156, 31, 78, 78]),
])
def test_library_scale_box_cases(w0, h0, row, rect):
    assert cv_round_rect(*library_scale_box(*row, w0, h0)) == rect


def test_round_rect_ties_to_even():
    assert cv_round_rect(2.5, 3.5, 0.5, 1.5) == [2, 4, 0, 2]


@pytest.mark.parametrize("w0,h0", [(1350, 1350), (1350, 1800), (600, 800), (1280, 720), (997, 641)])
def test_training_targets_map_back_to_photo_boxes(w0, h0):
    """A photo box put into input pixels the way the cache does, then mapped
    back the way the library does, lands within one input pixel of where it
    was (the library's pad may differ by one from the letterbox border)."""
    uw, uh, top, _, left, _ = letterbox_geometry(w0, h0)
    sx, sy = uw / w0, uh / h0
    box = (0.31 * w0, 0.42 * h0, 0.23 * w0, 0.11 * h0)
    inp = (box[0] * sx + left, box[1] * sy + top, (box[0] + box[2]) * sx + left, (box[1] + box[3]) * sy + top)
    back = library_scale_box(*inp, w0, h0)
    gain = min(640 / w0, 640 / h0)
    for u, v in zip(back, box):
        assert abs(u - v) <= 1.0 / gain + 1e-3
    # widths carry no pad: they only differ by the rounding of the scaled size
    assert abs(back[2] - box[2]) / box[2] < 2e-3


def test_only_training_people_train():
    assert usable_for_training({"split": "train", "person": "london/001"})
    assert not usable_for_training({"split": "train", "person": "london/010"})
    assert not usable_for_training({"split": "test", "person": "london/001"})


def test_pair_selection_and_nms():
    dets = [([50, 0, 10, 10], 0.9), ([300, 0, 20, 20], 0.8), ([10, 0, 30, 30], 0.7)]
    assert select_pair(dets) == [[10, 0, 30, 30], [300, 0, 20, 20]]
    assert select_pair([([5, 0, 10, 10], .9), ([5, 0, 20, 20], .8)]) == [[5, 0, 20, 20], [5, 0, 10, 10]]
    assert select_pair(dets[:1]) is None
    boxes = [[0, 0, 100, 100], [10, 0, 100, 100], [200, 0, 50, 50], [0, 0, 1, 1]]
    assert nms_boxes(boxes, [0.8, 0.9, 0.5, 0.4], 0.4, 0.4) == [1, 2]
    # a loose box on a lens is not a stray one; a box on the chin below the lenses is
    truth = [[100, 100, 50, 30], [200, 100, 50, 30]]
    assert not has_stray([([95, 95, 60, 40], .9), ([200, 100, 50, 30], .8)], truth)
    assert has_stray([([100, 100, 50, 30], .9), ([150, 200, 60, 40], .5)], truth)
    assert not has_stray([], truth) and has_stray([([0, 0, 9, 9], .5)], [])


def test_library_detect_threshold_is_strict_and_suppresses():
    rows = np.array([[100, 100, 200, 180, 0.9, 0], [102, 100, 201, 181, 0.85, 0],
                     [300, 100, 400, 180, 0.41, 0], [0, 0, 640, 640, 0.4, 0]], np.float32)
    dets = library_detect(rows, 640, 640)
    assert [d[0] for d in dets] == [[100, 100, 100, 80], [300, 100, 100, 80]]


def _mask_box(img):
    ys, xs = np.nonzero(img[..., 0] > 127)
    return np.array([xs.min(), ys.min(), xs.max() + 1, ys.max() + 1], np.float64)


def _fixture():
    """Two white axis-aligned 'lenses' on black, outlines along their edges."""
    img = np.zeros((640, 640, 3), np.uint8)
    rects = [(150, 260, 270, 340), (300, 255, 430, 345)]
    outlines = []
    for x1, y1, x2, y2 in rects:
        img[y1:y2, x1:x2] = 255
        t = np.linspace(0, 1, 16, endpoint=False)
        outlines.append(np.concatenate([np.stack([x1 + (x2 - x1) * t, np.full(16, y1)], 1),
                                        np.stack([np.full(16, x2), y1 + (y2 - y1) * t], 1),
                                        np.stack([x2 - (x2 - x1) * t, np.full(16, y2)], 1),
                                        np.stack([np.full(16, x1), y2 - (y2 - y1) * t], 1)]).tolist())
    return img, outlines, rects


@pytest.mark.parametrize("warp", [random_affine, random_perspective,
                                  lambda img, outl, rng: random_affine(img, outl, rng, max_rot=30.0),
                                  lambda img, outl, rng: random_affine(img, outl, rng, scale=(1.2, 1.9), stretch=1.3),
                                  head_turn,
                                  lambda img, outl, rng: mosaic([(img, outl)] * 4)])
def test_warped_boxes_follow_the_pixels(warp):
    img, outlines, rects = _fixture()
    for seed in range(6):
        _, polys = warp(img, outlines, np.random.default_rng(seed))
        # each lens alone through the same warp (the same seed draws the same warp)
        for k, (x1, y1, x2, y2) in enumerate(rects):
            one = np.zeros_like(img)
            one[y1:y2, x1:x2] = 255
            out, _ = warp(one, outlines, np.random.default_rng(seed))
            for p in polys[k::len(rects)]:
                p = np.asarray(p)
                bx = [p[:, 0].min(), p[:, 1].min(), p[:, 0].max(), p[:, 1].max()]
                x1w, y1w = int(math.floor(bx[0])) - 3, int(math.floor(bx[1])) - 3
                x2w, y2w = int(math.ceil(bx[2])) + 3, int(math.ceil(bx[3])) + 3
                sub = np.zeros_like(out)
                sub[max(y1w, 0):y2w, max(x1w, 0):x2w] = out[max(y1w, 0):y2w, max(x1w, 0):x2w]
                np.testing.assert_allclose(_mask_box(sub), bx, atol=0.8)


def test_augmented_samples_keep_boxes_on_the_lenses():
    """Crops, flips, affine and colour changes: every returned box still
    bounds its white lens; lenses cut by the crop are returned as ignored."""
    img, outlines, _ = _fixture()
    # clutter source: a busy picture whose own 'lens' a patch must never carry over
    src = np.random.default_rng(99).integers(0, 100, (640, 640, 3)).astype(np.uint8)
    src[200:300, 200:300] = 255
    src_outl = [[[200, 200], [300, 200], [300, 300], [200, 300]]]
    seen_flip_or_ignore = 0
    for seed in range(40):
        rng = np.random.default_rng(seed)
        others = [(img, outlines)] * 3 if seed % 3 == 0 else None
        photo = 1.0 if seed >= 25 else 0.0   # stretch, zoom, clutter, side light, small JPEG
        out, boxes, ignore = make_sample(img, outlines, rng, 320 if seed % 2 else 640, others=others,
                                         photo=photo, clutter_src=(src, src_outl))
        assert out.shape[0] == out.shape[1] == (320 if seed % 2 else 640)
        seen_flip_or_ignore += len(ignore) > 0
        for b in boxes:
            x1, y1, x2, y2 = int(b[0]) - 3, int(b[1]) - 3, int(math.ceil(b[2])) + 3, int(math.ceil(b[3])) + 3
            grey = cv2.cvtColor(out, cv2.COLOR_RGB2GRAY).astype(np.float64)
            y1, x1 = max(y1, 0), max(x1, 0)
            win = grey[y1:y2, x1:x2]
            inner = grey[int(b[1]) + 5:int(b[3]) - 5, int(b[0]) + 5:int(b[2]) - 5].mean()
            ring = np.concatenate([win[:2].ravel(), win[-2:].ravel(), win[:, :2].ravel(), win[:, -2:].ravel()]).mean()
            sub = np.zeros_like(out)
            sub[y1:y2, x1:x2, :] = ((win > (inner + ring) / 2) * 255)[..., None]
            np.testing.assert_allclose(_mask_box(sub), b, atol=1.6)
        assert len(boxes) + len(ignore) <= (8 if others else 2)
    assert seen_flip_or_ignore > 0


def test_finger_covers_part_of_one_lens_only():
    """A finger reaches into the lens across its edge and leaves most of it, and the
    other lens, as they were."""
    img, _, rects = _fixture()
    img[:] = 150   # skin
    for x1, y1, x2, y2 in rects:
        img[y1:y2, x1:x2] = 255
    for seed in range(12):
        rng = np.random.default_rng(seed)
        out = finger(img, np.array(rects[0], np.float64), rng)
        changed = np.abs(out.astype(int) - img.astype(int)).max(axis=2) > 30
        x1, y1, x2, y2 = rects[0]
        inside = changed[y1:y2, x1:x2]
        assert 0.0 < inside.mean() < 0.4, (seed, inside.mean())
        edge = np.concatenate([inside[0], inside[-1], inside[:, 0], inside[:, -1]])
        assert edge.any(), seed   # it crosses the rim
        ox1, oy1, ox2, oy2 = rects[1]
        assert changed[oy1:oy2, ox1 + 30:ox2].mean() < 0.05


def test_clutter_leaves_the_lenses_and_carries_no_lens_over():
    img, _, rects = _fixture()
    src = np.full((640, 640, 3), 60, np.uint8)
    src[200:300, 200:300] = 255            # the other picture's own lens
    changed_any = 0
    for seed in range(30):
        out = clutter(img, [np.array(r, np.float64) for r in rects], src, [(200, 200, 300, 300)],
                      np.random.default_rng(seed))
        for x1, y1, x2, y2 in rects:       # a margin of 10 px around each lens stays as it was
            np.testing.assert_array_equal(out[y1 - 10:y2 + 10, x1 - 10:x2 + 10], img[y1 - 10:y2 + 10, x1 - 10:x2 + 10])
        pasted = np.abs(out.astype(int) - img.astype(int)).max(axis=2) > 0
        changed_any += pasted.any()
        assert out[pasted].max(initial=0) <= 60
    assert changed_any >= 10
