"""bare_set.py: the glasses-free sets of each side of the person split."""
import json
import os
import subprocess
import sys

import pytest

from optisal_train import paths
from optisal_train.split import is_test_person


def _rows(tmp_path, split):
    out = tmp_path / split
    subprocess.run([sys.executable, "-m", "optisal_train.evaluate.bare_set", "--split", split, "--out", str(out)],
                   check=True, capture_output=True)
    return [json.loads(line) for line in open(out / "manifest.jsonl")]


@pytest.mark.skipif(not os.path.exists(os.path.join(paths.FACES, "pupils_eyes.csv")), reason="face data not present")
def test_glasses_free_sets_keep_to_their_side_of_the_person_split(tmp_path):
    val, test = _rows(tmp_path, "val"), _rows(tmp_path, "test")
    assert val and test
    assert not any(is_test_person(r["person"]) for r in val)
    assert all(is_test_person(r["person"]) for r in test)
    assert {r["image"] for r in val}.isdisjoint(r["image"] for r in test)
    for r in val + test:
        assert os.path.isfile(r["image"]) and len(r["pupils"]) == 2 and r["iris_radius_px"]
        assert "lens_boxes" not in r and "mm_per_px" not in r
