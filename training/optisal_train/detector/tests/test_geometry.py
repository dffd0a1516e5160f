"""Letterbox, box mapping, library post-processing copy and augmentation
geometry of the lens-detector training."""
import math
import os

import cv2
import numpy as np
import pytest

from optisal_train import probe
from optisal_train.detector.augment import clutter, finger, head_turn, make_sample, mosaic, random_affine, random_perspective
from optisal_train.detector.common import (box_iou, cv_round_rect, letterbox_bgr, letterbox_gain, letterbox_geometry,
                                           library_scale_box, usable_for_training)
from optisal_train.detector.libpost import has_stray, library_detect, select_pair
from optisal_train.pupil.common import decode as pupil_decode
from optisal_train.pupil.common import engine_square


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
    (1000, 751, (100, 100, 150, 150), [156, 33, 78, 78]),   # the letterbox's 79 rows above
])
def test_library_scale_box_cases(w0, h0, row, rect):
    assert cv_round_rect(*library_scale_box(*row, w0, h0)) == rect


def test_round_rect_ties_to_even():
    assert cv_round_rect(2.5, 3.5, 0.5, 1.5) == [2, 4, 0, 2]


@pytest.mark.parametrize("w0,h0", [(2500, 1409), (1366, 770), (1000, 751), (1350, 1350), (1350, 1800), (600, 800),
                                   (1280, 720), (997, 641), (4032, 3024), (1409, 2500), (3, 1000)])
def test_training_targets_map_back_to_photo_boxes(w0, h0):
    """A photo box put into input pixels the way the cache does (letterbox_bgr's
    geometry), then mapped back the way the library does, lands where it was, up to the
    letterbox's rounding of the scaled size (half an input pixel across the photo)."""
    _, (sx, sy, left, top) = letterbox_bgr(np.zeros((h0, w0, 3), np.uint8))
    gain = letterbox_gain(w0, h0)
    for box in ((0.31 * w0, 0.42 * h0, 0.23 * w0, 0.11 * h0), (0.6 * w0, 0.05 * h0, 0.3 * w0, 0.9 * h0)):
        inp = (box[0] * sx + left, box[1] * sy + top, (box[0] + box[2]) * sx + left, (box[1] + box[3]) * sy + top)
        back = library_scale_box(*inp, w0, h0)
        for u, v, side in zip(back, box, (w0, h0, w0, h0)):
            assert abs(u - v) <= 0.5 / gain * v / side + 1e-3, (back, box)


def test_only_training_people_train():
    assert usable_for_training({"split": "train", "person": "london/001"})
    assert not usable_for_training({"split": "train", "person": "london/010"})
    assert not usable_for_training({"split": "test", "person": "london/001"})


def test_pair_selection_and_strays():
    # two people: the largest box's partner replaces the other person's lens
    dets = [([100, 0, 44, 34], .9), ([220, 0, 42, 32], .8), ([40, 0, 40, 32], .7)]
    assert select_pair(dets) == [[40, 0, 40, 32], [100, 0, 44, 34]]
    # equal x: the larger first; one box or no plausible pair: none
    assert select_pair([([40, 0, 30, 20], .9), ([40, 30, 32, 20], .8)]) == [[40, 30, 32, 20], [40, 0, 30, 20]]
    assert select_pair(dets[:1]) is None
    assert select_pair([([0, 0, 40, 30], .9), ([89, 0, 40, 30], .8)]) is None   # gap of 1.225 widths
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
    assert library_detect(np.zeros((0, 6), np.float32), 640, 640) == []


def test_box_iou():
    assert box_iou([0, 0, 10, 10], [5, 0, 15, 10]) == pytest.approx(1 / 3)
    assert box_iou([0, 0, 10, 10], [20, 0, 30, 10]) == 0.0
    assert box_iou([0, 0, 0, 0], [0, 0, 0, 0]) == 0.0


# ---------------------------------------------------------------- against the library

@pytest.fixture(scope="module")
def library_probe():
    """build/training/probe/optisal-probe (OPTISAL_PROBE overrides it). Without it the comparisons
    skip, except in CI, which builds it before these tests run."""
    path = os.environ.get("OPTISAL_PROBE") or probe.DEFAULT
    if not os.access(path, os.X_OK):
        if os.environ.get("CI"):
            pytest.fail("%s is not built" % path)
        pytest.skip("optisal-probe is not built (scripts/test.sh builds it)")
    return path


def _photo_sizes():
    rng = np.random.default_rng(11)
    table = [(2500, 1409), (1366, 770), (1000, 751), (1280, 720), (640, 640), (320, 240), (3, 1000), (1, 1),
             (4032, 3024), (3024, 4032), (1080, 1920), (997, 641), (1283, 961), (1920, 1081), (641, 640)]
    return table + [tuple(int(v) for v in rng.integers(1, 6000, 2)) for _ in range(300)]


def test_letterbox_and_mapping_match_the_library(library_probe):
    rng = np.random.default_rng(12)
    sizes = _photo_sizes()
    questions, boxes = [], []
    for w, h in sizes:
        questions.append({"letterbox": [w, h]})
        box = sorted(rng.uniform(-20, 660, 2)) + sorted(rng.uniform(-20, 660, 2))
        boxes.append([float(np.float32(v)) for v in (box[0], box[2], box[1], box[3])])
        questions.append({"map": {"size": [w, h], "box": boxes[-1]}})
    answers = probe.geometry(library_probe, questions)
    for k, (w, h) in enumerate(sizes):
        lb, mapped = answers[2 * k], answers[2 * k + 1]
        uw, uh, top, bottom, left, right = letterbox_geometry(w, h)
        assert (lb["width"], lb["height"], lb["top"], lb["bottom"], lb["left"], lb["right"]) == \
            (uw, uh, top, bottom, left, right), (w, h)
        assert np.float32(lb["gain"]) == letterbox_gain(w, h)
        assert library_scale_box(*boxes[k], w, h) == pytest.approx(mapped["box"], rel=1e-6, abs=1e-4), (w, h)


def test_detection_decoding_matches_the_library(library_probe):
    rng = np.random.default_rng(13)
    cases = []
    for n in (0, 1, 2, 5, 30, 200):
        for _ in range(8):
            centres = rng.uniform(0, 640, (n, 2))
            sizes = rng.uniform(5, 200, (n, 2))
            rows = np.concatenate([centres - sizes / 2, centres + sizes / 2,
                                   rng.choice([0.2, 0.4, 0.41, 0.5, 0.7, 0.9], (n, 1)), np.zeros((n, 1))], 1)
            cases.append(([int(v) for v in rng.integers(50, 5000, 2)], rows.astype(np.float32)))
    # more rows above the threshold than the suppression takes, with ties in the scores
    many = np.concatenate([rng.uniform(0, 600, (5000, 2)), np.zeros((5000, 4))], 1)
    many[:, 2:4] = many[:, 0:2] + 3
    many[:, 4] = rng.choice([0.5, 0.6, 0.7], 5000)
    cases.append(([640, 640], many.astype(np.float32)))
    answers = probe.geometry(library_probe, [{"decode": {"size": s, "rows": r.tolist()}} for s, r in cases])
    for (size, rows), got in zip(cases, answers):
        want = library_detect(rows, *size)
        assert [d[0] for d in want] == [d["box"] for d in got["detections"]]
        assert [d[1] for d in want] == pytest.approx([d["confidence"] for d in got["detections"]])
    assert len(answers[-1]["detections"]) > 100


def test_pair_choice_and_lens_square_match_the_library(library_probe):
    rng = np.random.default_rng(14)
    sets = [[[100, 0, 44, 34], [220, 0, 42, 32], [40, 0, 40, 32]], [[0, 0, 40, 30], [88, 0, 40, 30]],
            [[0, 0, 40, 30], [89, 0, 40, 30]], [[0, 0, 40, 30], [60, 40, 40, 30]], [[0, 0, 40, 30], [50, 0, 81, 30]],
            [[0, 0, 40, 30], [20, 0, 40, 30]], [[0, 0, 40, 30], [19, 0, 40, 30]], [[0, 0, 40, 30], [50, 0, 0, 30]]]
    for _ in range(400):
        n = int(rng.integers(0, 7))
        x = rng.integers(0, 400, n)
        w = rng.integers(0, 90, n)
        sets.append([[int(x[i]), int(rng.integers(0, 60)), int(w[i]), int(max(1, w[i] * rng.uniform(0.4, 1.2)))]
                     for i in range(n)])
    sets.append([[int(10 * i), 0, 20 + i % 3, 20] for i in range(40)])   # past the 32 searched
    rects = [[int(v) for v in rng.integers(-50, 500, 2)] + [int(v) for v in rng.integers(0, 300, 2)] for _ in range(300)]
    answers = probe.geometry(library_probe, [{"pair": s} for s in sets] + [{"square": r} for r in rects])
    for s, got in zip(sets, answers):
        assert select_pair([(b, 0.9) for b in s]) == got, s
    for r, got in zip(rects, answers[len(sets):]):
        assert list(engine_square(r)) == got, r


def test_pupil_mapping_matches_the_library(library_probe, tmp_path):
    """The library's locator on the test model eye_probe.onnx, whose heat map peaks at
    (red, green) of its input's centre pixel with presence blue - 128: the square crop of
    each lens box and the pupil mapped from the peak into photo pixels."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(library_probe)))  # BUILD/training/probe/optisal-probe
    model = os.path.join(build, "tests", "fixtures", "eye_probe.onnx")
    if not os.path.exists(model):
        pytest.skip("the test models are not built")
    rng = np.random.default_rng(15)
    cases = []
    for k in range(12):
        img = np.full((480, 640, 3), 90, np.uint8)
        box = [int(rng.integers(0, 200)), int(rng.integers(0, 150)), int(rng.integers(20, 300)), int(rng.integers(20, 300))]
        col, row, presence = (int(v) for v in rng.integers([0, 0, 1], [128, 128, 100]))
        sx, sy, side = engine_square(box)
        img[sy:sy + side, sx:sx + side] = (128 + presence, row, col)
        path = str(tmp_path / ("p%d.png" % k))
        cv2.imwrite(path, img)
        cases.append(dict(image=path, box=box, peak=(row, col), presence=presence))
    for c, got in zip(cases, probe.locate(library_probe, model, cases)):
        sx, sy, side = engine_square(c["box"])
        rows, cols = np.mgrid[0:128, 0:128]
        heat = -0.01 * ((cols - c["peak"][1]) ** 2 + (rows - c["peak"][0]) ** 2)
        x, y, score = pupil_decode(heat.astype(np.float32), np.full((128, 128), c["presence"], np.float32),
                                   side, 0, 0, side, side)
        assert got["square"] == [sx, sy, side]
        assert (got["x"], got["y"]) == pytest.approx((sx + x, sy + y), abs=1e-3), c
        assert got["score"] == pytest.approx(score, rel=1e-5), c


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
