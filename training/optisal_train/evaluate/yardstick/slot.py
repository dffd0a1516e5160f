"""A build of the measurer that reads a given folder's models: one build under the cache,
whose model folder (a "slot") receives copies of the two files under a lock."""
import fcntl
import os

from ... import paths
from .timing import cached_build, complete_models

CACHE = paths.CACHE


def tool_for_models(models, jobs):
    """A build of the tool that reads models's frame.onnx and eyeball.onnx (the repo's
    models/ for one missing there). One build under the cache serves every folder: its
    model folder receives copies of the two files, and a lock on it is held until this
    process ends, so two runs never share it."""
    slot = os.path.join(CACHE, "yard", "model-slot")
    build = os.path.join(CACHE, "yard", "build-model-slot")
    os.makedirs(os.path.dirname(slot), exist_ok=True)
    lock = open(os.path.join(CACHE, "yard", "model-slot.lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    tool_for_models.lock = lock  # held for the life of the process
    complete_models(models, slot)
    cached_build(build, "optisal-measure", ["-DOPTISAL_MODEL_DIR=" + slot], jobs)
    return os.path.join(build, "tools", "measure", "optisal-measure")

