"""Running the C++ library's optisal-probe (training/probe/, built into
build/training/probe/ by the main CMake project): the detector's and the pupil
locator's measurements through the library itself."""
import json
import os
import subprocess

from . import paths

# where the repo's build puts it (cmake --build build --target optisal-probe)
DEFAULT = os.path.join(paths.REPO, "build", "training", "probe", "optisal-probe")


def run(probe, command, model, args=(), stdin=None):
    """The JSON records optisal-probe COMMAND --model MODEL ARGS... prints, one a line
    (stdin: text fed to it). A failing probe raises RuntimeError with its message."""
    r = subprocess.run([probe, command, "--model", model, *args], input=stdin, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("optisal-probe %s failed: %s" % (command, r.stderr[-2000:]))
    return [json.loads(line) for line in r.stdout.splitlines() if line.strip().startswith("{")]


def geometry(probe, questions):
    """The probe's answers to geometry questions (dicts, see training/probe/optisal_probe.cpp:
    letterbox, map, decode, pair, square), in their order, each the value under the
    question's key. A question the probe cannot answer raises RuntimeError."""
    stdin = "".join(json.dumps(q) + "\n" for q in questions)
    r = subprocess.run([probe, "geometry"], input=stdin, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("optisal-probe geometry failed: %s" % r.stderr[-2000:])
    out = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
    if len(out) != len(questions):
        raise RuntimeError("optisal-probe answered %d lines for %d questions" % (len(out), len(questions)))
    answers = []
    for q, a in zip(questions, out):
        if "error" in a:
            raise RuntimeError("optisal-probe geometry: %s on %s" % (a["error"], json.dumps(q)[:200]))
        answers.append(a[next(iter(q))])
    return answers


def detect(probe, model, images, chunk=64):
    """{image: the probe's record} of optisal-probe detect on each image (its
    "detections" with box and confidence, and the "pair" the library picks)."""
    out = {}
    for i in range(0, len(images), chunk):
        for rec in run(probe, "detect", model, images[i:i + chunk]):
            out[rec["image"]] = rec
    return out


def locate(probe, model, cases):
    """The probe's answers of optisal-probe locate for cases (dicts with "image" and
    an integer lens "box" [x, y, w, h]), in their order."""
    lines = "".join("%s %d %d %d %d\n" % (c["image"], *c["box"]) for c in cases)
    out = run(probe, "locate", model, stdin=lines)
    if len(out) != len(cases):
        raise RuntimeError("optisal-probe answered %d lines for %d boxes" % (len(out), len(cases)))
    for c, o in zip(cases, out):
        if list(o["box"]) != list(c["box"]):
            raise RuntimeError("optisal-probe answered out of order")
    return out
