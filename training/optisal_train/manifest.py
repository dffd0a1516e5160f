"""Reading a composite set's manifest.jsonl: one JSON record per finished composite,
appended by optisal_train.gen.make_set while the set grows (the evaluation sets of
optisal_train.evaluate are written the same way)."""
import json
import os


def read_manifest(path, missing_ok=False):
    """The records of the manifest at path, in file order. A last line still being
    written is left out; with missing_ok a manifest not written yet reads as []."""
    if missing_ok and not os.path.exists(path):
        return []
    rows = []
    with open(path) as fh:
        for line in fh:
            line = line.strip()
            if not line:
                continue
            try:
                rows.append(json.loads(line))
            except json.JSONDecodeError:
                break   # a line the generator is still writing
    return rows


def set_manifest(root):
    """The manifest of the composite set in folder root."""
    return os.path.join(root, "manifest.jsonl")
