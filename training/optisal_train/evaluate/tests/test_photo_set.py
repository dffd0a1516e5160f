"""photo_set.py and group_set.py: less studio-like photos whose truth stays on their pixels."""
import json
import os
import subprocess
import sys

import cv2
import numpy as np
import pytest



def _manifest(folder, n=6):
    """Photos of two white 'lenses' on dark grey, each with a black pupil dot."""
    os.makedirs(os.path.join(folder, "images"))
    rows = []
    for i in range(n):
        w, h = 900 + 40 * i, 700
        img = np.full((h, w, 3), 60, np.uint8)
        boxes = [[200.0, 250.0, 180.0, 140.0], [460.0, 250.0, 180.0, 140.0]]
        pupils = []
        for x, y, bw, bh in boxes:
            img[int(y):int(y + bh), int(x):int(x + bw)] = 255
            px, py = x + bw / 2, y + bh * 0.45
            cv2.circle(img, (int(px), int(py)), 6, (0, 0, 0), -1)
            pupils.append([px, py])
        name = "images/%03d.png" % i
        cv2.imwrite(os.path.join(folder, name), img)
        outl = [[[x, y], [x + bw, y], [x + bw, y + bh], [x, y + bh]] for x, y, bw, bh in boxes]
        rows.append(dict(id="%03d" % i, split="val", image=name, width=w, height=h, person="london/001",
                         lens_boxes=boxes, lens_outlines=outl, pupils=pupils, pupil_visible=[True, True],
                         iris_radius_px=[12.0, 12.0], mm_per_px=0.25, A_mm=45, B_mm=35, roll_deg=0.0,
                         truth_mm=dict(pd=65.0)))
    with open(os.path.join(folder, "manifest.jsonl"), "w") as f:
        for r in rows:
            f.write(json.dumps(r) + "\n")
    return rows


@pytest.mark.parametrize("stretch,turn", [(1.0, 0), (1.3, 0), (1.0, 30)])
def test_photo_set_keeps_boxes_pupils_and_scale_on_the_pixels(tmp_path, stretch, turn):
    src, out = str(tmp_path / "src"), str(tmp_path / "out")
    rows = _manifest(src)
    subprocess.run([sys.executable, "-m", "optisal_train.evaluate.photo_set", "--manifest", os.path.join(src, "manifest.jsonl"), "--split", "val",
                    "--out", out, "--stretch", str(stretch), "--turn", str(turn)], check=True, capture_output=True)
    made = [json.loads(line) for line in open(os.path.join(out, "manifest.jsonl"))]
    assert [m["id"] for m in made] == [r["id"] for r in rows]
    if turn:
        assert any("turn" in m["photo_changes"] for m in made)
    for r, m in zip(rows, made):
        img = cv2.imread(os.path.join(out, m["image"]), cv2.IMREAD_GRAYSCALE)
        assert img.shape == (m["height"], m["width"]) and m["photo_changes"]
        for (x, y, w, h), (px, py) in zip(m["lens_boxes"], m["pupils"]):
            # the lens is the bright area around the box; a finger may cover part of it
            win = img[int(y) + 2:int(y + h) - 2, int(x) + 2:int(x + w) - 2]
            assert np.median(win) > 150
            ring = np.concatenate([img[max(0, int(y) - 6), int(x):int(x + w)], img[min(img.shape[0] - 1, int(y + h) + 5),
                                                                                     int(x):int(x + w)]])
            assert np.median(ring) < 150
            assert img[int(round(py)), int(round(px))] < 100   # the pupil dot
        if m.get("not_to_scale"):
            assert (stretch > 1 and "stretch" in m["photo_changes"]) or (turn and "turn" in m["photo_changes"])
        else:
            # a similarity: the new pixel scale gives back the physical lens width
            assert m["lens_boxes"][0][2] * m["mm_per_px"] == pytest.approx(180 * 0.25, rel=0.01)
            assert m["truth_mm"] == r["truth_mm"]


def test_photo_set_takes_photos_without_lenses_or_scale(tmp_path):
    """Glasses-free rows (bare_set.py) have no lenses and no pixel scale: the set is still
    made, and no scale is invented for them."""
    src, out = str(tmp_path / "src"), str(tmp_path / "out")
    rows = _manifest(src)
    with open(os.path.join(src, "manifest.jsonl"), "w") as f:
        for r in rows:
            for k in ("lens_boxes", "lens_outlines", "mm_per_px", "truth_mm"):
                r.pop(k)
            f.write(json.dumps(r) + "\n")
    subprocess.run([sys.executable, "-m", "optisal_train.evaluate.photo_set", "--manifest", os.path.join(src, "manifest.jsonl"), "--split", "val",
                    "--out", out, "--turn", "30"], check=True, capture_output=True)
    made = [json.loads(line) for line in open(os.path.join(out, "manifest.jsonl"))]
    assert [m["id"] for m in made] == [r["id"] for r in rows]
    for m in made:
        assert cv2.imread(os.path.join(out, m["image"])).shape[:2] == (m["height"], m["width"])
        assert "mm_per_px" not in m and "lens_boxes" not in m and len(m["pupils"]) == 2


def test_group_set_keeps_every_persons_lens_boxes_on_their_pixels(tmp_path):
    """Two or three composites of different people side by side: each person's boxes
    land on that person's bright lenses in the group photo, and the first is fitted to the height."""
    src, out = str(tmp_path / "src"), str(tmp_path / "out")
    rows = _manifest(src)
    with open(os.path.join(src, "manifest.jsonl"), "w") as f:
        for i, r in enumerate(rows):
            r["person"] = "london/%03d" % (i + 1)
            f.write(json.dumps(r) + "\n")
    subprocess.run([sys.executable, "-m", "optisal_train.evaluate.group_set", "--manifest",
                    os.path.join(src, "manifest.jsonl"), "--split", "val", "--out", out, "--photos", "6",
                    "--height", "350"], check=True, capture_output=True)
    made = [json.loads(line) for line in open(os.path.join(out, "manifest.jsonl"))]
    assert len(made) == 6 and all(2 <= len(m["people"]) <= 3 for m in made)
    for m in made:
        img = cv2.imread(os.path.join(out, m["image"]), cv2.IMREAD_GRAYSCALE)
        assert img.shape == (m["height"], m["width"])
        assert m["lens_boxes"] == m["people_boxes"][0]
        widths = [pb[0][2] for pb in m["people_boxes"]]
        assert widths[0] == max(widths)
        for pb in m["people_boxes"]:
            for x, y, w, h in pb:
                assert np.median(img[int(y) + 2:int(y + h) - 2, int(x) + 2:int(x + w) - 2]) > 200
                assert np.median(img[max(0, int(y) - 4), int(x):int(x + w)]) < 150
