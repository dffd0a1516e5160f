"""The sets a yardstick run measures: folders of photos and rows of a composite manifest,
each photo measured through optisal-measure as it is and in its variants, and the
figures of a set and of its named subsets."""
import os
import shutil
import sys
import time
from concurrent.futures import ProcessPoolExecutor

from ...manifest import read_manifest
from .. import tool as measurer
from .figures import set_summary, truth_summary
from .labels import label_errors, label_summary
from .variants import write_variant

PHOTO_ENDINGS = (".jpg", ".jpeg", ".png", ".bmp", ".webp", ".tif", ".tiff")
MAX_JOBS = 4


def run_tool(tool, jobs_list, folder, jobs, annotate=None):
    """Measures [(photo, lens width, lens height)] in one call of tool (the measurer's
    command, a list); the tool's records in order."""
    return measurer.measure(tool, jobs_list, folder, "results", jobs, annotate=annotate)[0]


def photos_in(folder):
    found = []
    for root, _, files in os.walk(folder):
        found += [os.path.join(root, f) for f in files if f.lower().endswith(PHOTO_ENDINGS)]
    return sorted(found)


def measure_set(tool, name, photos, variants, out, jobs, reuse=False, keep=False):
    """photos: [{"name", "path", "lens": (w, h)}] -> the same dicts with "records"
    {variant: record}. Variant files are written under <out>/<name>/variants and
    removed after measuring unless keep."""
    folder = os.path.join(out, name)
    results = os.path.join(folder, "results.jsonl")
    vdir = os.path.join(folder, "variants")
    plan = [(p, v) for p in photos for v in variants]
    jobs_list = None
    if reuse and os.path.exists(results):
        recs = measurer.read_records(results)
        if len(recs) == len(plan):
            jobs_list = [(r["file"],) for r in recs]
    if jobs_list is None:
        os.makedirs(vdir, exist_ok=True)
        writes = [(p["path"], v, os.path.join(vdir, "%05d-%s" % (i, v)))
                  for i, p in enumerate(photos) for v in variants if v != "as-is"]
        start = time.time()
        with ProcessPoolExecutor(max_workers=max(1, min(jobs, MAX_JOBS))) as pool:
            written = dict(zip([(w[0], w[1], w[2]) for w in writes], pool.map(write_variant, writes, chunksize=4)))
        files = []
        for i, p in enumerate(photos):
            for v in variants:
                if v == "as-is":
                    files.append(p["path"])
                else:
                    f = written[(p["path"], v, os.path.join(vdir, "%05d-%s" % (i, v)))]
                    files.append(f or p["path"] + ".unreadable")
        jobs_list = [(f, pv[0]["lens"][0], pv[0]["lens"][1]) for f, pv in zip(files, plan)]
        recs = run_tool(tool, jobs_list, folder, jobs)
        print("yardstick: %s: %d photos x %d variants in %.0f s" % (name, len(photos), len(variants),
                                                                   time.time() - start), file=sys.stderr)
        if not keep:
            shutil.rmtree(vdir, ignore_errors=True)
    for p in photos:
        p["records"] = {}
    for (p, v), rec in zip(plan, recs):
        p["records"][v] = rec
    return photos


def folder_set(path, lens, select=None):
    if not os.path.isdir(path):
        sys.exit("yardstick: no folder %s (--data names the shared data folder)" % path)
    photos = [{"name": os.path.relpath(p, path), "path": p, "lens": lens} for p in photos_in(path)]
    if select is not None:
        photos = [p for p in photos if os.path.basename(p["path"]) in select]
    return photos


def composite_set(manifest, split, skip, limit):
    folder = os.path.dirname(os.path.abspath(manifest))
    if not os.path.exists(manifest):
        sys.exit("yardstick: no manifest %s (--manifest, or OPTISAL_CACHE for the cache folder)" % manifest)
    rows = [r for r in read_manifest(manifest) if split == "all" or r["split"] == split][skip:]
    rows = rows[:limit] if limit else rows
    return [{"name": r["id"], "path": os.path.join(folder, r["image"]), "lens": (r["A_mm"], r["B_mm"]), "row": r}
            for r in rows]


def subsets_of(kind, photos, labels, clear):
    """The named subsets a set reports besides all its photos."""
    out = []
    if labels:
        splits = sorted({labels[os.path.basename(p["path"])]["split"] for p in photos
                         if os.path.basename(p["path"]) in labels} - {""})
        for s in splits:
            out.append(("split " + s, [p for p in photos if labels.get(os.path.basename(p["path"]), {})
                                       .get("split") == s]))
    chosen = [p for p in photos if os.path.basename(p["path"]) in (clear or ())]
    if chosen:
        out.append(("clear lenses", chosen))
    return out


def summarise(kind, photos, variants, labels=None, clear=None):
    """Figures of one set and of its subsets."""
    def figures(ps):
        f = set_summary(ps, variants)
        if kind == "composites":
            f["truth"] = truth_summary([p["row"] for p in ps], [p["records"].get("as-is") for p in ps])
            f["truth_per_variant"] = {}
            for v in variants:
                f["truth_per_variant"][v] = truth_summary([p["row"] for p in ps], [p["records"].get(v) for p in ps])[
                    "pd_within_1mm"]
        if labels:
            errs = [label_errors(p["records"].get("as-is"), labels[os.path.basename(p["path"])]) for p in ps
                    if labels.get(os.path.basename(p["path"]), {}).get("labelled")]
            if errs:
                f["labels"] = label_summary(errs)
        f["names"] = [p["name"] for p in ps]
        return f
    out = {"kind": kind, "all": figures(photos), "subsets": {}}
    for sname, ps in subsets_of(kind, photos, labels, clear):
        out["subsets"][sname] = figures(ps)
    return out


def read_list(path):
    if not path:
        return None
    with open(path) as f:
        return {line.strip() for line in f if line.strip() and not line.startswith("#")}

