"""A yardstick for real photos without labels: how steady the measurements stay under
harmless changes of the photo, measured through `optisal-measure --json`.

Every photo is measured as it is and in five variants that change nothing a measurement
should depend on:
  mirrored     flipped left to right (results mapped back: image-left is image-right)
  scale-0.75   resized to 0.75 of its size, area interpolation
  scale-0.5    resized to 0.5 of its size, area interpolation
  jpeg-70      encoded again as JPEG at quality 70
  pad-10       the canvas widened by 10 % of the width on the image's right, mid grey
Each variant is given the same lens size as the photo itself (all figures below are
ratios of pixels, so any fixed lens size serves a photo without one; --lens-width and
--lens-height set it).

Quantities, from the tool's five values:
  PD in lens widths            PD / lens width (pupil distance over the mean lens box width)
  lens-width ratio             image-left lens box width / image-right lens box width
  fitting height, left/right   fitting height / lens height (in lens heights)

Spread of a quantity on one photo: (max - min) / median of its values over the variants
in which the photo was measured, in per cent; a photo measured in fewer than two
variants has no spread (the tables give how many photos have one). A set's spread
figures are the median and the 90th percentile over its photos.

Sets: folders of photos (--photos NAME=DIR, searched recursively), folders of photos
without spectacles whose measurements are refusals to check (--refusals NAME=DIR), and
the rows of a composite manifest (--composites MANIFEST, their own lens sizes, with their
errors against the truth). With --labels CSV (hand-made lens boxes and pupils of the
photos, columns photo,split,left_x,left_y,left_w,left_h,right_x,right_y,right_w,right_h,
left_pupil_x,left_pupil_y,right_pupil_x,right_pupil_y,...), the photos it names are also
compared with their labels (as-is variant): box width error, pupil error, PD-in-lens-widths
error, over every labelled photo and per label split.

    PYTHONPATH=training /usr/bin/python3 -m optisal_train.evaluate.yardstick COMMAND ...
      report --out DIR [--models DIR] [--insert docs/real_photos.md --card models/frame.md ...]
      rule --out DIR [--models DIR]
      timing BASE_MODELS CANDIDATE_MODELS --output T.json
      verdict BASE_DIR CANDIDATE_DIR [--timing T.json] [--output VERDICT.md]
      measure --out DIR [--photos NAME=DIR] [--refusals NAME=DIR] [--composites MANIFEST]

`report` measures the README's sets: the real portraits in glasses with their labels,
the portraits without glasses (refusals), the web photos of people in glasses, the
first 500 test composites. `rule` measures the validation sets a candidate model is
judged on: the portraits in glasses in every variant (the rule reads their held-out
people), the portraits without glasses as they are, the first 800 validation composites
as they are. `timing` times both models' runs at 2 threads (the benchmark program, built
under the cache, in a cpuset cgroup of two CPUs, the folders taking turns, the baseline's twice).
`verdict` compares a candidate's `rule` folder with the baseline's, clause by clause.

--models DIR measures with DIR's frame.onnx and eyeball.onnx (one missing there comes
from the repo's models/): copies of the two in <out>/models, given to the tool's --models.
--jobs (at most 4) is the number of engines the tool runs at once.

Writes into --out: <set>/results.jsonl (the tool's lines), figures.json (every figure),
table.md (the tables), <set>/sheet.jpg (contact sheet of the largest PD spreads, each
photo as it is and in its farthest variant, annotated by the tool).
"""
import argparse
import datetime
import json
import os
import sys

import cv2

from ... import markdown, paths
from .. import tool as measurer
from .labels import read_labels
from .rule import reported_text, rule_figures, verdict, verdict_text
from .sets import MAX_JOBS, composite_set, folder_set, measure_set, read_list, summarise
from .spread_sheet import contact_sheet
from .tables import BLOCK, CARD_HEAD, SUMMARY_BLOCK, summary, tables
from .timing import architecture, complete_models, model_run_times
from .variants import VARIANTS

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO, DATA, CACHE = paths.REPO, paths.DATA, paths.CACHE


def run_sets(args, sets):
    """sets: [(name, kind, photos, variants, sheet)]. Measures, summarises and writes."""
    os.makedirs(args.out, exist_ok=True)
    jobs = max(1, min(args.jobs, MAX_JOBS))
    if args.models:
        models = complete_models(args.models, os.path.join(args.out, "models"))
        tool = [args.tool, "--models", models]
    else:
        models, tool = measurer.model_dir(args.tool), [args.tool]
    labels = read_labels(args.labels) if args.labels and os.path.exists(args.labels) else None
    splits = read_labels(args.refusal_splits) if args.refusal_splits and os.path.exists(args.refusal_splits) else None
    clear = read_list(getattr(args, "clear", None))
    figs = {"date": datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"), "tool": tool,
            "models": measurer.models_of(models), "models_arg": args.models,
            "labels": args.labels if labels else None,
            "labels_sha256": measurer.sha256(args.labels)[:16] if labels else None,
            "labels_shown": paths.shown(args.labels) if labels else None,
            "labels_count": "%d of %d photos labelled" % (sum(r["labelled"] for r in labels.values()), len(labels))
            if labels else None,
            "refusal_splits": args.refusal_splits if splits else None,
            "variants": list(VARIANTS), "lens_size_of_unlabelled": [args.lens_width, args.lens_height],
            "command": " ".join(sys.argv), "sets": {}}
    if args.command == "report":
        figs["clear"] = sorted(clear or ())
        figs["reproduce"] = ("PYTHONPATH=training /usr/bin/python3 -m optisal_train.evaluate.yardstick report --out DIR "
                             "--insert docs/real_photos.md --insert README.md --card models/frame.md "
                             "--card models/eyeball.md --docs docs")
    old = os.path.join(args.out, "figures.json")
    if args.reuse and os.path.exists(old):
        with open(old) as f:
            before = json.load(f).get("models", {})
        if any(before.get(m) != figs["models"][m] for m in ("frame.onnx", "eyeball.onnx")):
            print("yardstick: %s was measured with other models; measuring again" % args.out, file=sys.stderr)
            args.reuse = False
    for name, kind, photos, variants, sheet in sets:
        if not photos:
            print("yardstick: %s has no photos; left out" % name, file=sys.stderr)
            continue
        measure_set(tool, name, photos, variants, args.out, jobs, args.reuse, args.keep_variants)
        figs["sets"][name] = summarise(kind, photos, variants, {"photos": labels, "refusals": splits}.get(kind),
                                       clear if kind == "photos" else None)
        figs["sets"][name]["variants"] = list(variants)
        if sheet and args.sheet > 0 and len(variants) > 1:
            credit = sheet if isinstance(sheet, str) else None
            figs["sets"][name]["sheet"] = contact_sheet(tool, name, photos, args.out, jobs, args.sheet, credit=credit)
            if credit and getattr(args, "docs", None) and figs["sets"][name]["sheet"]:
                # a public-domain set: a small copy may go beside the README
                img = cv2.imread(figs["sets"][name]["sheet"])
                f = min(1.0, 640 / img.shape[1])
                img = cv2.resize(img, None, fx=f, fy=f, interpolation=cv2.INTER_AREA)
                os.makedirs(args.docs, exist_ok=True)
                cv2.imwrite(os.path.join(args.docs, "real_portraits_spread.jpg"), img, [cv2.IMWRITE_JPEG_QUALITY, 72])
    with open(os.path.join(args.out, "figures.json"), "w") as f:
        json.dump(figs, f, indent=1)
    text = tables(figs)
    with open(os.path.join(args.out, "table.md"), "w") as f:
        f.write(text)
    short = summary(figs)
    for path in args.insert:
        # the docs page takes every table, the README the short one
        if not (markdown.replace_block(path, BLOCK, text) | markdown.replace_block(path, SUMMARY_BLOCK, short)):
            print("yardstick: no real-photo markers in %s; left alone" % path, file=sys.stderr)
    for path in args.card:
        if not markdown.replace_block(path, BLOCK, CARD_HEAD + tables(figs, brief=True)):
            print("yardstick: no real-photo markers in %s; left alone" % path, file=sys.stderr)
    print(text)
    return figs


PORTRAIT_CREDIT = "official Congressional portraits, US Government Printing Office (public domain)"


def default_labels(name):
    p = os.path.join(REPO, "training", "labels", name)
    return p if os.path.exists(p) else None


def timing_command(a):
    """`timing`: both models' run times, the baseline's folder against the candidate's; writes --output."""
    # the baseline twice: how far two runs of the same files lie apart here
    folders = [complete_models(m, os.path.join(CACHE, "yard", "timing-models", str(i)))
               for i, m in enumerate((a.baseline, a.candidate, a.baseline))]
    t, held = model_run_times(folders, a.cpus, a.rounds, a.samples)
    res = {m: [min(t[folders[0]][m]), min(t[folders[1]][m])] for m in ("frame.onnx", "eyeball.onnx")}
    res["_same_architecture"] = {m: architecture(os.path.join(folders[0], m)) ==
                                 architecture(os.path.join(folders[1], m)) for m in ("frame.onnx", "eyeball.onnx")}
    res["_how"] = {"cpus": a.cpus, "cgroup": held, "rounds": a.rounds, "samples": a.samples,
                   "baseline": a.baseline, "candidate": a.candidate, "figure": "lowest median of a turn, ms",
                   "turns": {"baseline": t[folders[0]], "candidate": t[folders[1]],
                             "baseline again": t[folders[2]]},
                   "baseline_again": {m: min(t[folders[2]][m]) for m in ("frame.onnx", "eyeball.onnx")}}
    with open(a.output, "w") as f:
        json.dump(res, f, indent=1)
    print(json.dumps(res, indent=1))
    return 0


def verdict_command(a):
    """`verdict`: a candidate's `rule` folder against the baseline's, clause by clause."""
    with open(os.path.join(a.baseline, "figures.json")) as f:
        sf = json.load(f)
    with open(os.path.join(a.candidate, "figures.json")) as f:
        cf = json.load(f)
    if sf.get("labels_sha256") != cf.get("labels_sha256"):
        sys.exit("yardstick: the two folders were judged against different labels (%s, %s): measure "
                 "again with the same --labels (--reuse keeps the measurements)"
                 % (sf.get("labels_sha256"), cf.get("labels_sha256")))
    s, c = rule_figures(sf), rule_figures(cf)
    timing = None
    if a.timing:
        with open(a.timing) as f:
            timing = json.load(f)
    clauses = verdict(s, c, timing, a.n_heldout)
    text = verdict_text(a.name or os.path.basename(os.path.normpath(a.candidate)), s, c, clauses, bool(timing),
                        timing)
    text += "\nModels (sha256, first 16 hex digits): S frame.onnx %s, eyeball.onnx %s; C frame.onnx %s, " \
            "eyeball.onnx %s. Labels %s (%s), the same for both.\n" % (
                sf["models"]["frame.onnx"], sf["models"]["eyeball.onnx"], cf["models"]["frame.onnx"],
                cf["models"]["eyeball.onnx"], cf.get("labels_shown"), cf.get("labels_count"))
    if a.note:
        text += "\n## Notes\n\n" + "\n".join("- " + n for n in a.note) + "\n"
    if a.reported:
        figs = []
        for d in a.reported:
            with open(os.path.join(d, "figures.json")) as f:
                figs.append(json.load(f))
        text += "\n" + reported_text(*figs)
    if a.output:
        with open(a.output, "w") as f:
            f.write(text)
    print(text)
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(prog="yardstick", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)

    def common(p):
        p.add_argument("--out", required=True, help="folder for the results (outside the repo)")
        p.add_argument("--tool", default=os.path.join(REPO, "build", "tools", "measure", "optisal-measure"),
                       help="the optisal-measure to run [build/tools/measure/optisal-measure of the repo]")
        p.add_argument("--models", help="measure with this folder's frame.onnx and eyeball.onnx (the repo's for "
                                        "one missing there), through the tool's --models")
        p.add_argument("--jobs", type=int, default=MAX_JOBS, help="engines the tool runs at once, at most %d [%d]"
                       % (MAX_JOBS, MAX_JOBS))
        p.add_argument("--labels", default=default_labels("real_portraits.csv"),
                       help="hand-made labels (and split) of the portraits in glasses "
                            "[training/labels/real_portraits.csv]")
        p.add_argument("--refusal-splits", default=default_labels("noglasses_split.csv"),
                       help="photo,split of the portraits without glasses [training/labels/noglasses_split.csv]")
        p.add_argument("--lens-width", type=int, default=50, help="lens width given for photos without one [50]")
        p.add_argument("--lens-height", type=int, default=40, help="lens height given for photos without one [40]")
        p.add_argument("--sheet", type=int, default=8, help="photos on each contact sheet, 0 for none [8]")
        p.add_argument("--reuse", action="store_true", help="use the results already in --out where they fit")
        p.add_argument("--keep-variants", action="store_true", help="keep the variant files after measuring")
        p.add_argument("--insert", action="append", default=[], metavar="FILE",
                       help="also put the tables between the real-photo-table markers of this Markdown file, and the "
                            "short table between its real-photo-summary markers")
        p.add_argument("--card", action="append", default=[], metavar="FILE",
                       help="the same into a model card, under a heading of their own")

    presets = {}
    for name, what, split, count in (("report", "the README's sets", "test", 500),
                                     ("rule", "the validation sets of the ship rule", "val", 800)):
        presets[name] = p = sub.add_parser(name, help=what, description=__doc__,
                                           formatter_class=argparse.RawDescriptionHelpFormatter)
        common(p)
        p.add_argument("--data", default=DATA, help="the shared data folder [DATA of optisal_train.paths]")
        p.add_argument("--manifest", default=os.path.join(CACHE, "composites", "main", "manifest.jsonl"),
                       help="the composite set [CACHE/composites/main/manifest.jsonl]")
        p.add_argument("--composites", type=int, default=count, help="%s composites to measure [%d]" % (split, count))
    p = presets["report"]
    p.add_argument("--clear", default=os.path.join(HERE, "clear_lens_web_photos.txt"),
                   help="file names of the web photos with clear lenses and visible pupils")
    p.add_argument("--docs", help="also write a small copy of the public-domain portraits' contact sheet here "
                                  "(real_portraits_spread.jpg)")
    p = sub.add_parser("measure", help="any sets", description=__doc__,
                       formatter_class=argparse.RawDescriptionHelpFormatter)
    common(p)
    p.add_argument("--photos", action="append", default=[], metavar="NAME=DIR", help="a folder of photos in glasses")
    p.add_argument("--refusals", action="append", default=[], metavar="NAME=DIR",
                   help="a folder of photos without glasses")
    p.add_argument("--composites", metavar="MANIFEST", help="a composite manifest")
    p.add_argument("--split", default="test", help="the composites' split ('all' for every row) [test]")
    p.add_argument("--skip", type=int, default=0, help="leave out the split's first N rows [0]")
    p.add_argument("--limit", type=int, default=0, help="measure only N rows [all]")
    p.add_argument("--clear", help="file names of photos with clear lenses, reported as a subset")
    p.add_argument("--variants", default=",".join(VARIANTS), help="variants to measure [all]")
    p = sub.add_parser("timing", help="both models' run times at 2 threads, baseline against candidate")
    p.add_argument("baseline", help="folder with the shipped frame.onnx and eyeball.onnx")
    p.add_argument("candidate", help="the candidate's folder (a model missing there is the repo's)")
    p.add_argument("--output", required=True, help="JSON for verdict --timing")
    p.add_argument("--cpus", default="2,3", help="the two CPUs to run on [2,3]")
    p.add_argument("--rounds", type=int, default=9, help="turns of each folder [9]")
    p.add_argument("--samples", type=int, default=15, help="timed runs per model and turn [15]")
    p = sub.add_parser("verdict", help="compare a candidate's rule folder with the baseline's")
    p.add_argument("baseline", help="`rule` --out folder of the shipped models")
    p.add_argument("candidate", help="`rule` --out folder of the candidate")
    p.add_argument("--name", help="the candidate's name [the candidate folder's]")
    p.add_argument("--timing", help="JSON {model: [S ms, C ms]} of both models' runs at 2 threads")
    p.add_argument("--reported", nargs=2, metavar=("BASE_REPORT", "CANDIDATE_REPORT"),
                   help="`report` folders of both, for the figures reported beside the verdict")
    p.add_argument("--note", action="append", default=[], help="a remark of the judge, written under the verdict")
    p.add_argument("--n-heldout", action="store_true",
                   help="count only the held-out portraits without glasses (the candidate trained on the others)")
    p.add_argument("--output", help="write the verdict here [standard output]")
    a = ap.parse_args(argv)

    if a.command == "timing":
        return timing_command(a)
    if a.command == "verdict":
        return verdict_command(a)

    if a.jobs < 1:
        ap.error("--jobs takes a count of engines")
    if a.jobs > MAX_JOBS:
        print("yardstick: --jobs %d lowered to %d" % (a.jobs, MAX_JOBS), file=sys.stderr)
    lens = (a.lens_width, a.lens_height)
    if a.command == "report":
        rp = os.path.join(a.data, "real-portraits")
        sets = [("real portraits in glasses", "photos", folder_set(os.path.join(rp, "glasses"), lens), VARIANTS,
                 PORTRAIT_CREDIT),
                ("real portraits without glasses", "refusals", folder_set(os.path.join(rp, "noglasses"), lens),
                 VARIANTS, False),
                ("web photos in glasses", "photos", folder_set(os.path.join(a.data, "eval-glasses-photos"), lens),
                 VARIANTS, True),
                ("test composites", "composites", composite_set(a.manifest, "test", 0, a.composites), VARIANTS, True)]
    elif a.command == "rule":
        rp = os.path.join(a.data, "real-portraits")
        sets = [("R", "photos", folder_set(os.path.join(rp, "glasses"), lens), VARIANTS, False),
                ("N", "refusals", folder_set(os.path.join(rp, "noglasses"), lens), ("as-is",), False),
                ("V", "composites", composite_set(a.manifest, "val", 0, a.composites), ("as-is",), False)]
        a.clear = None
    else:
        variants = tuple(v.strip() for v in a.variants.split(",") if v.strip())
        bad = [v for v in variants if v not in VARIANTS]
        if bad or not variants:
            ap.error("--variants takes some of %s" % ",".join(VARIANTS))
        sets = []
        for kind, given in (("photos", a.photos), ("refusals", a.refusals)):
            for item in given:
                name, sep, path = item.partition("=")
                if not sep:
                    ap.error("--%s takes NAME=DIR" % kind)
                sets.append((name, kind, folder_set(path, lens), variants, True))
        if a.composites:
            sets.append(("composites %s" % a.split, "composites", composite_set(a.composites, a.split, a.skip, a.limit),
                         variants, True))
        if not sets:
            ap.error("nothing to measure: give --photos, --refusals or --composites")
    if not os.path.exists(a.tool):
        sys.exit("yardstick: no tool at %s (build it: cmake --build build --target optisal-measure)" % a.tool)
    run_sets(a, sets)
    return 0


if __name__ == "__main__":
    sys.exit(main())
