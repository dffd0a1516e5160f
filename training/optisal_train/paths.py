"""Where the training pipeline reads its data and keeps its caches.

  REPO   the repository, found from this file's place in it
  DATA   the read-only data sets: REPO/../shared/data (OPTISAL_DATA overrides it,
         for a checkout that does not stand beside the data, such as a git worktree)
  CACHE  everything the pipeline makes (composites, sprites, letterbox caches,
         checkpoints, evaluation results): OPTISAL_CACHE, by default REPO/../cache

  /usr/bin/python3 -m optisal_train.paths NAME    prints one of them (for the run scripts)
"""
import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.abspath(os.environ.get("OPTISAL_DATA") or os.path.join(REPO, "..", "shared", "data"))
CACHE = os.path.abspath(os.environ.get("OPTISAL_CACHE") or os.path.join(REPO, "..", "cache"))

# data (read only)
FACES = os.path.join(DATA, "faces")
FRAMES_3D = os.path.join(DATA, "frames-3d")
EVAL_PHOTOS = os.path.join(DATA, "eval-glasses-photos")  # evaluation only: never trained on

# caches
COMPOSITES = os.path.join(CACHE, "composites")
GEN_CACHE = os.path.join(CACHE, "gen")
SPRITES_3D = os.path.join(CACHE, "frames3d")
SPRITES_3D_MORE = os.path.join(CACHE, "frames3d_more2")   # the second batch of models
DET_CACHE = os.path.join(CACHE, "det")
PUPIL_CACHE = os.path.join(CACHE, "pupil")
EVAL_CACHE = os.path.join(CACHE, "eval")

MODELS = os.path.join(REPO, "models")


def shown(path):
    """path as the docs show it: CACHE/..., DATA/... or relative to the repo, so that
    no machine's folders get written into a committed file."""
    path = os.path.abspath(path)
    for name, root in (("CACHE", CACHE), ("DATA", DATA)):
        if path == root or path.startswith(root + os.sep):
            return name + path[len(root):]
    if path.startswith(REPO + os.sep):
        return os.path.relpath(path, REPO)
    return path


def composite_set(name):
    """The folder of the composite set called name (main, dev, ...)."""
    return os.path.join(COMPOSITES, name)


def main(argv):
    names = [n for n in argv[1:]]
    if not names or any(not n.isupper() or not isinstance(globals().get(n), str) for n in names):
        sys.exit("usage: python3 -m optisal_train.paths NAME...  (NAME: REPO, DATA, CACHE, FACES, ...)")
    for n in names:
        print(globals()[n])


if __name__ == "__main__":
    main(sys.argv)
