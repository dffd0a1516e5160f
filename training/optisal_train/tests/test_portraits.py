"""The labelled real portraits as training samples: only "tune" people, exact boxes."""
import cv2
import numpy as np
import pytest

from optisal_train import portraits
from optisal_train.detector.build_cache import Cache

HEADER = ("photo,split,left_x,left_y,left_w,left_h,right_x,right_y,right_w,right_h,"
          "left_pupil_x,left_pupil_y,right_pupil_x,right_pupil_y,frame,checked\n")


def label_file(tmp_path):
    rows = ["A.jpg,tune,40,50,60,40,120,52,62,41,70,70,150,72,full-metal,pass 1 only",
            "B.jpg,heldout,40,50,60,40,120,52,62,41,70,70,150,72,rimless,pass 1 only",
            "C.jpg,tune,,,,,,,,,,,,,,not labelled yet"]
    p = tmp_path / "labels.csv"
    p.write_text(HEADER + "\n".join(rows) + "\n")
    return str(p)


def test_only_labelled_tune_people_are_read_and_become_samples(tmp_path, monkeypatch):
    rows = portraits.read_labels(label_file(tmp_path))
    assert [r["photo"] for r in rows] == ["A.jpg"]
    assert rows[0]["boxes"] == [[40, 50, 60, 40], [120, 52, 62, 41]]
    eyes = portraits.pupil_eyes(rows)
    assert [e["key"] for e in eyes] == ["portraits/A.jpg#0", "portraits/A.jpg#1"]
    assert eyes[0]["other"] == [150, 72] and eyes[0]["visible"]
    assert eyes[0]["iris_r"] == pytest.approx(portraits.IRIS_PER_IPD * np.hypot(80, 2))
    # the detector cache: each photo letterboxed `copies` times, boxes mapped exactly
    monkeypatch.setattr(portraits, "PORTRAITS", str(tmp_path))
    cv2.imwrite(str(tmp_path / "A.jpg"), np.full((200, 320, 3), 128, np.uint8))
    portraits.build_detector_cache(rows, str(tmp_path / "cache"), copies=3)
    cache = Cache(str(tmp_path / "cache"))
    assert [r["id"] for r in cache.records] == ["A.jpg#0", "A.jpg#1", "A.jpg#2"]
    k = 640 / 320   # letterbox scale; the photo is centred vertically
    top = (640 - 200 * k) / 2
    assert cache.records[0]["boxes"][0] == pytest.approx([40 * k, 50 * k + top, 100 * k, 90 * k + top], abs=1e-6)
    assert {r["split"] for r in cache.records} == {"train"}


@pytest.mark.parametrize("box", [[10.0, 20.0, 55.5, 33.25], [0.0, 0.0, 8.0, 30.0]])
def test_box_outline_has_exactly_the_box(box):
    o = portraits.box_outline(box)
    assert o.shape == (portraits.OUTLINE_POINTS, 2)
    assert np.allclose(o.min(0), box[:2]) and np.allclose(o.max(0), [box[0] + box[2], box[1] + box[3]])
    # rounded: the corners of the box lie outside the outline
    assert cv2.pointPolygonTest(o.astype(np.float32), (box[0] + 0.01 * box[2], box[1] + 0.01 * box[3]), False) < 0
