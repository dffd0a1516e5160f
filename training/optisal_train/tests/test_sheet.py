import numpy as np
import pytest

from optisal_train import sheet


def solid(h, w, level):
    return np.full((h, w, 3), level, np.uint8)


def test_grid_lays_tiles_out_row_by_row_padding_blanks_and_smaller_tiles():
    g = sheet.grid([solid(10, 20, 1), None, solid(6, 8, 3)], cols=2, fill=9, gap=2)
    assert g.shape == (10 + 2 + 10, 20 + 2 + 20, 3)
    assert (g[:10, :20] == 1).all()
    assert (g[:10, 20:] == 9).all()  # the gap and the blank tile
    assert (g[12:18, :8] == 3).all() and (g[12:, 8:] == 9).all() and (g[18:, :] == 9).all()
    with pytest.raises(ValueError):
        sheet.grid([None, None], cols=2)


@pytest.mark.parametrize("shape", [(50, 100), (100, 50), (10, 10)])
def test_fit_keeps_the_pictures_aspect_centred_on_the_tile(shape):
    tile = sheet.fit(solid(*shape, 200), (80, 60), fill=0)
    assert tile.shape == (60, 80, 3)
    ys, xs = np.nonzero(tile[:, :, 0] == 200)
    h, w = ys.max() - ys.min() + 1, xs.max() - xs.min() + 1
    assert w / h == pytest.approx(shape[1] / shape[0], rel=0.05)
    assert (w == 80 or h == 60)  # scaled until one side fills the tile
    assert abs((xs.min() + xs.max()) / 2 - 39.5) <= 1 and abs((ys.min() + ys.max()) / 2 - 29.5) <= 1
    assert (sheet.fit(None, (8, 6), fill=7) == 7).all()


def test_crop_around_holds_both_lenses_at_the_tiles_aspect():
    img = solid(600, 800, 0)
    boxes = [[300, 280, 60, 40], [420, 284, 60, 40]]
    c = sheet.crop_around(img, boxes, (400, 200), side=0.5, above=1.0, below=1.0)
    assert c.shape[1] / c.shape[0] == pytest.approx(2.0, rel=0.02)
    assert c.shape[1] >= (480 - 300) * 1.5  # frame width and half a frame width each side
    # near a corner the region is clipped to the picture
    corner = sheet.crop_around(img, [[0, 0, 30, 20], [40, 0, 30, 20]], (400, 200), side=1, above=1, below=1)
    assert corner.shape[0] <= 600 and corner.shape[1] <= 800 and corner.size > 0
