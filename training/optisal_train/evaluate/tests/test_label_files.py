"""The committed hand-label files: they parse with the yardstick's reader, and every
labelled row is a possible pair of lenses in its photo."""
import os

import cv2
import pytest

from optisal_train import paths
from optisal_train.evaluate.yardstick import labels as yl

LABELS = os.path.join(paths.REPO, "training", "labels")
# label file, its photo folder under DATA, labelled rows, all rows
FILES = [("real_portraits.csv", os.path.join("real-portraits", "glasses"), 33, 39),
         ("real_photos_cc0.csv", "real-photos-cc0", 5, 8)]


@pytest.mark.parametrize("name,folder,labelled,rows", FILES)
def test_label_rows_are_pairs_of_lenses_inside_their_photos(name, folder, labelled, rows):
    labels = yl.read_labels(os.path.join(LABELS, name))
    assert len(labels) == rows and sum(v["labelled"] for v in labels.values()) == labelled
    assert {v["split"] for v in labels.values()} <= {"heldout", "tune"}
    photos = os.path.join(paths.DATA, folder)
    for photo, lab in labels.items():
        if not lab["labelled"]:
            continue
        boxes, pupils = yl.label_geometry(lab)
        (lx, _, lw, _), (rx, _, _, _) = boxes
        assert lx + lw <= rx, f"{photo}: the image-left lens is not left of the other"
        for (x, y, w, h), (px, py) in zip(boxes, pupils):
            assert w > 0 and h > 0 and x < px < x + w and y < py < y + h, f"{photo}: pupil outside its lens"
        if os.path.isdir(photos):
            img = cv2.imread(os.path.join(photos, photo), cv2.IMREAD_GRAYSCALE)
            assert img is not None, f"{photo} is not in {folder}"
            H, W = img.shape
            for x, y, w, h in boxes:
                assert x >= -0.5 and y >= -0.5 and x + w <= W + 0.5 and y + h <= H + 0.5, f"{photo}: box outside"
