"""Running the command-line measurer, optisal-measure, over a list of photos.

The photos go to the tool as one CSV manifest; its JSON records come back one a line,
checked to be one per photo and in the manifest's order."""
import csv
import hashlib
import json
import os
import subprocess
import sys
import time


def measure(tool, photos, folder, stem, jobs, options=(), annotate=None):
    """Measures photos [(path, lens width, lens height)] in one run of the tool (its path,
    or its command as a list, such as [path, "--models", folder]) with jobs
    engines: writes the manifest <stem>.csv, the records <stem>.jsonl and the tool's
    standard error <stem>.log into folder; options go on the tool's command line, and
    annotate names a folder for its pictures. Answers (the records in the photos' order,
    seconds taken). A run that fails outright, or records that do not match the photos,
    end the program with a message."""
    os.makedirs(folder, exist_ok=True)
    listing = os.path.join(folder, stem + ".csv")
    with open(listing, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["photo", "lens_width", "lens_height"])
        for path, lens_width, lens_height in photos:
            w.writerow([os.path.abspath(path), lens_width, lens_height])
    results = os.path.join(folder, stem + ".jsonl")
    cmd = ([tool] if isinstance(tool, str) else list(tool)) + [listing, "--json", "--jobs", str(jobs), "--no-progress", "--output", results, *options]
    if annotate:
        cmd += ["--annotate", annotate]
    start = time.time()
    with open(os.path.join(folder, stem + ".log"), "w") as log:
        code = subprocess.call(cmd, stderr=log)
    took = time.time() - start
    if code not in (0, 1):  # 1: some photo not measured, which the records say
        sys.exit("optisal-measure: %s failed with exit status %d (see %s)" % (" ".join(cmd), code, log.name))
    recs = read_records(results)
    if len(recs) != len(photos):
        sys.exit("optisal-measure: %d records in %s for %d photos" % (len(recs), results, len(photos)))
    for rec, photo in zip(recs, photos):
        if os.path.abspath(rec["file"]) != os.path.abspath(photo[0]):
            sys.exit("optisal-measure: the records in %s are out of order at %s" % (results, rec["file"]))
    return recs, took


def read_records(path):
    """The JSON records of a results file, one a line."""
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def model_dir(tool):
    """The model folder a build of the tool reads without --models (its --version names it)."""
    text = subprocess.run([tool, "--version"], capture_output=True, text=True).stdout
    for line in text.splitlines():
        if line.startswith("models in ") and line.endswith(":"):
            return line[len("models in "):-1]
    return None


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def models_of(folder):
    """{"dir": folder, model: first 16 hex digits of its SHA-256 or None} of both models."""
    out = {"dir": folder}
    for m in ("frame.onnx", "eyeball.onnx"):
        p = os.path.join(folder or "", m)
        out[m] = sha256(p)[:16] if folder and os.path.exists(p) else None
    return out
