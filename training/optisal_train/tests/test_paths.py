"""Where the pipeline's folders come from: the repository's place, and one setting for the cache."""
import os
import subprocess
import sys

from optisal_train import paths


def _paths_in(env, *names):
    env = {k: v for k, v in os.environ.items() if k not in ("OPTISAL_CACHE", "OPTISAL_DATA")} | env
    out = subprocess.run([sys.executable, "-m", "optisal_train.paths", *names], env=env, check=True,
                         capture_output=True, text=True).stdout
    return out.split("\n")[:len(names)]


def test_defaults_stand_beside_the_repo():
    repo, data, cache = _paths_in({}, "REPO", "DATA", "CACHE")
    assert os.path.isfile(os.path.join(repo, "models", "frame.onnx"))
    assert data == os.path.join(os.path.dirname(repo), "shared", "data")
    assert cache == os.path.join(os.path.dirname(repo), "cache")


def test_one_setting_moves_every_cache(tmp_path):
    got = _paths_in({"OPTISAL_CACHE": str(tmp_path)}, "CACHE", "COMPOSITES", "DET_CACHE", "PUPIL_CACHE", "SPRITES_3D")
    assert got[0] == str(tmp_path) and all(g.startswith(str(tmp_path) + os.sep) for g in got[1:])


def test_unknown_names_are_refused():
    r = subprocess.run([sys.executable, "-m", "optisal_train.paths", "shown"], capture_output=True, text=True)
    assert r.returncode != 0 and "usage" in r.stderr


def test_shown_paths_name_no_machine_folder():
    assert paths.shown(os.path.join(paths.CACHE, "eval", "main")) == "CACHE/eval/main"
    assert paths.shown(os.path.join(paths.DATA, "faces")) == "DATA/faces"
    assert paths.shown(os.path.join(paths.REPO, "models", "frame.onnx")) == "models/frame.onnx"
