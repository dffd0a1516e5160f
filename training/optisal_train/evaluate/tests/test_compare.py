"""compare.py: two evaluation runs compared photo by photo."""
import json
import subprocess
import sys

import pytest

from optisal_train.evaluate.compare import compare

# PD errors (mm) of two runs on six photos; None: not measured
BASE = {"a": 0.5, "b": -1.2, "c": None, "d": 3.5, "e": 0.2, "f": -0.1}
CAND = {"a": 0.4, "b": -1.0, "c": 0.3, "d": 2.0, "e": 0.9, "f": None}
VISIBLE = {"a": True, "b": True, "c": True, "d": True, "e": True, "f": False}


def test_paired_figures_are_over_the_photos_both_runs_measured():
    m = compare(BASE, CAND, VISIBLE, resamples=500, seed=1)
    # a, b, d, e: |errors| 0.5 1.2 3.5 0.2 -> 0.4 1.0 2.0 0.9
    assert m["both_measured"] == 4 and m["photos"] == 6
    assert m["mean_abs_base"] == pytest.approx(1.35) and m["mean_abs_candidate"] == pytest.approx(1.075)
    assert m["mean_diff"] == pytest.approx(-0.275)
    lo, hi = m["ci95"]
    assert -1.5 <= lo < m["mean_diff"] < hi <= 0.7
    assert m["largest_growth"] == pytest.approx(0.7) and m["largest_growth_photo"] == "e"
    assert m["base"] == {"within_1mm": 0.5, "over_3mm": 1, "visible_not_measured": 1, "visible": 5,
                         "hidden_measured": 1}
    assert m["candidate"] == {"within_1mm": 4 / 6, "over_3mm": 0, "visible_not_measured": 0, "visible": 5,
                              "hidden_measured": 0}
    # c only the candidate measures (0.3 mm off), f only the base (its pupil hidden)
    assert m["only_candidate"] == {"n": 1, "within_1mm": 1, "over_3mm": 0}
    assert m["only_base"] == {"n": 1, "within_1mm": 1, "over_3mm": 0}
    same = compare(BASE, BASE, VISIBLE, resamples=50)
    assert same["mean_diff"] == 0 and same["ci95"] == [0, 0]


def test_runs_over_different_photos_are_refused():
    with pytest.raises(ValueError, match="different photos"):
        compare(BASE, {k: v for k, v in CAND.items() if k != "a"}, VISIBLE)


def test_command_line_reads_evaluate_folders(tmp_path):
    rows = [{"image": "images/%s.jpg" % k, "truth_mm": {"pd": 60.0}, "pupil_visible": [VISIBLE[k], True]}
            for k in BASE]
    (tmp_path / "manifest.jsonl").write_text("".join(json.dumps(r) + "\n" for r in rows))
    for name, errs in (("base", BASE), ("cand", CAND)):
        (tmp_path / name).mkdir()
        with open(tmp_path / name / "results-image.jsonl", "w") as f:
            for k, e in errs.items():
                f.write(json.dumps({"file": str(tmp_path / "images" / ("%s.jpg" % k)),
                                    "status": "ok" if e is not None else "failed",
                                    "pd": 60.0 + e if e is not None else None}) + "\n")
    tool = [sys.executable, "-m", "optisal_train.evaluate.compare", "--manifest", str(tmp_path / "manifest.jsonl")]
    out = subprocess.run(tool + [str(tmp_path / "base"), str(tmp_path / "cand"), "--json", str(tmp_path / "m.json")],
                         capture_output=True, text=True, check=True)
    assert "difference -0.2750 mm" in out.stdout and "(e.jpg)" in out.stdout
    assert "hidden-pupil photos measured 1 of 1" in out.stdout
    assert "measured by the candidate alone: 1 photos, 1 within 1 mm, 0 off by over 3 mm" in out.stdout
    assert json.loads((tmp_path / "m.json").read_text())["both_measured"] == 4
    # a results line for a photo the manifest does not hold is an error, not a silent skip
    with open(tmp_path / "cand" / "results-image.jsonl", "a") as f:
        f.write(json.dumps({"file": str(tmp_path / "images" / "z.jpg"), "status": "ok", "pd": 60.0}) + "\n")
    bad = subprocess.run(tool + [str(tmp_path / "base"), str(tmp_path / "cand")], capture_output=True, text=True)
    assert bad.returncode != 0 and "not a photo of the manifest" in bad.stderr
