import json

import numpy as np
import pytest

from optisal_train.evaluate import bootstrap


@pytest.mark.parametrize("shift, above_zero", [(0.5, True), (0.0, False), (-0.5, False)])
def test_interval_follows_the_paired_difference(shift, above_zero):
    rng = np.random.default_rng(3)
    base = list(rng.uniform(1, 3, 13))       # people differ a lot ...
    cand = [b - shift + rng.normal(0, 0.05) for b in base]   # ... the pairing removes that
    r = bootstrap.paired(base, cand, resamples=2000)
    assert r["people"] == 13
    assert r["low"] <= r["gain"] <= r["high"]
    assert abs(r["gain"] - shift) < 0.05
    assert (r["low"] > 0) == above_zero


def test_people_measured_on_one_side_only_are_left_out_of_both():
    r = bootstrap.paired([1.0, None, 2.0, 3.0], [0.5, 1.0, None, 2.5], resamples=100)
    assert (r["people"], r["left_out"]) == (2, 2)
    assert r["base"] == pytest.approx(2.0) and r["cand"] == pytest.approx(1.5)


def _record(path, pd, w_left, w_right, ok=True):
    lens = lambda x, w: {"box": [x, 100.0, w, 40.0], "pupil": [x + w / 2, 120.0], "pupil_score": 1.0}
    return {"file": path, "status": "ok" if ok else "no pair", "pd": pd, "lens_width": 50, "lens_height": 40,
            "left_height": 20.0, "right_height": 20.0, "levelled": False,
            "lenses": [lens(100.0, w_left), lens(200.0, w_right)] if ok else []}


def test_compare_reads_photos_variant_by_variant(tmp_path):
    labels = {"a.jpg": {"labelled": True, "split": "heldout", "left_x": 100.0, "left_y": 100.0, "left_w": 50.0,
                        "left_h": 40.0, "right_x": 200.0, "right_y": 100.0, "right_w": 50.0, "right_h": 40.0,
                        "left_pupil_x": 125.0, "left_pupil_y": 120.0, "right_pupil_x": 225.0,
                        "right_pupil_y": 120.0}}
    for side, w in (("base", 52.0), ("cand", 50.0)):
        d = tmp_path / side / "R"
        d.mkdir(parents=True)
        # PD 100 px over a mean width w, in a lens width of 50 mm
        recs = [_record("x/a.jpg" if v == "as-is" else "x/v-%s" % v, 100 / w * 50, w, w)
                for v in bootstrap.VARIANTS]
        (d / "results.jsonl").write_text("".join(json.dumps(r) + "\n" for r in recs))
    res = bootstrap.compare(str(tmp_path / "base"), str(tmp_path / "cand"), "R", labels, "heldout", resamples=50)
    assert res["people"] == ["a.jpg"]
    f = res["figures"]
    assert f["width"]["base"] == pytest.approx(4.0) and f["width"]["cand"] == pytest.approx(0.0)
    assert f["pd"]["base"] == pytest.approx(100 * (1 - 50 / 52)) and f["pd"]["cand"] == pytest.approx(0.0, abs=1e-9)
    assert f["spread"]["base"] == pytest.approx(0.0)
