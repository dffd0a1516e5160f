"""tilt_set.py's turn of a photo: the truth points follow the pixels, no filled corners are left."""
import numpy as np
import pytest

from optisal_train.evaluate.tilt_set import turn


@pytest.mark.parametrize("angle", [-30.0, -17.5, 0.0, 22.0, 30.0])
def test_turned_points_follow_the_pixels(angle):
    h, w = 300, 420
    img = np.zeros((h, w, 3), np.uint8)
    dots = [(160.5, 120.5), (260.5, 180.5), (210.5, 150.5)]   # pixel centres, corner coordinates
    for x, y in dots:
        img[int(y) - 2:int(y) + 3, int(x) - 2:int(x) + 3] = 255
    out, q = turn(img, dots, angle)
    for (qx, qy) in q:
        win = out[int(qy) - 8:int(qy) + 9, int(qx) - 8:int(qx) + 9, 0].astype(np.float64)
        yy, xx = np.mgrid[int(qy) - 8:int(qy) + 9, int(qx) - 8:int(qx) + 9]
        cx, cy = (win * xx).sum() / win.sum() + 0.5, (win * yy).sum() / win.sum() + 0.5
        assert abs(cx - qx) < 0.3 and abs(cy - qy) < 0.3
    # the points keep their distances (a turn changes no length)
    d0 = np.linalg.norm(np.subtract(dots[0], dots[1]))
    assert abs(np.linalg.norm(q[0] - q[1]) - d0) < 1e-6


@pytest.mark.parametrize("w,h,angle", [(420, 300, 30.0), (300, 420, -22.0), (500, 500, 15.0), (640, 360, -30.0)])
def test_cut_turned_photo_has_no_filled_corners(w, h, angle):
    img = np.full((h, w, 3), 255, np.uint8)
    out, q = turn(img, [(w / 2, h / 2)], angle)
    assert out.shape[1] / out.shape[0] == pytest.approx(w / h, rel=0.02)
    assert out.min() > 200                                   # nothing of the black canvas
    assert q[0] == pytest.approx([out.shape[1] / 2, out.shape[0] / 2], abs=1.0)   # turned about the centre
