"""The markdown tables of a yardstick run, for its table.md, the README's docs page and
the model cards."""
from .figures import QUANTITIES

# the names of the blocks in the Markdown files they are written into (optisal_train.markdown):
# every table, and the short one of the README
BLOCK = "real-photo table"
SUMMARY_BLOCK = "real-photo summary"

def pct(v, digits=1):
    return "-" if v is None else ("%." + str(digits) + "f %%") % (100 * v)


def num(v, digits=3):
    return "-" if v is None else ("%." + str(digits) + "f") % v


def columns_of(figs):
    """[(heading, figures, kind)] of every set and subset, in order."""
    cols = []
    for name, s in figs["sets"].items():
        cols.append(("%s (%d)" % (name, s["all"]["photos"]), s["all"], s["kind"]))
        for sub, f in s["subsets"].items():
            cols.append(("%s, %s (%d)" % (name, sub, f["photos"]), f, s["kind"]))
    return cols


def summary(figs):
    """The short table of a run: per set, the share of its photo-variants measured and
    the PD's spread (a set of refusals: how many it measured)."""
    L = ["| set | photo-variants measured | PD spread in lens widths, median / p90 |", "|---|---|---|"]
    for name, s in figs["sets"].items():
        f = s["all"]
        measured = "%d of %d (%s)" % (f["photo_variants_measured"], f["photo_variants"], pct(f["photo_variants_share"]))
        if s["kind"] == "refusals":
            L.append("| %s (%d), each one a fault | %s | |" % (name, f["photos"], measured))
        else:
            sp = f["spread"]["pd"]
            L.append("| %s (%d) | %s | %s / %s |" % (name, f["photos"], measured, pct(sp["median"], 2), pct(sp["p90"], 2)))
    L += ["", "Models: frame.onnx %s, eyeball.onnx %s (sha256, first 16 hex digits); made %s." % (
        figs["models"]["frame.onnx"], figs["models"]["eyeball.onnx"], figs["date"])]
    return "\n".join(L) + "\n"


def tables(figs, brief=False):
    """The tables of a run as Markdown; brief (for the model cards) leaves out the
    per-variant shares, the list of clear-lens photos and the command."""
    cols = columns_of(figs)
    main = [c for c in cols if c[2] != "refusals"]
    L = ["Spread of a quantity on a photo: (max - min) / median over the variants in which the photo "
         "was measured (as is, mirrored, scaled 0.75 and 0.5 with area interpolation, JPEG 70, canvas "
         "padded 10 % on the right), in %; median and 90th percentile over the photos measured in at least "
         "two variants. Mirrored results are mapped back (image-left is image-right).", ""]
    L.append("| | " + " | ".join(c[0] for c in main) + " |")
    L.append("|---" * (len(main) + 1) + "|")
    variants = figs["variants"]
    for v in () if brief else variants:
        L.append("| measured, %s | " % v + " | ".join(
            "%d (%s)" % (c[1]["measured"][v], pct(c[1]["measured"][v] / c[1]["photos"] if c[1]["photos"] else None))
            if v in c[1]["measured"] else "-" for c in main) + " |")
    L.append("| photo-variants measured | " + " | ".join(
        "%d of %d (%s)" % (c[1]["photo_variants_measured"], c[1]["photo_variants"], pct(c[1]["photo_variants_share"]))
        for c in main) + " |")
    L.append("| measured in every variant | " + " | ".join(
        "%d (%s)" % (c[1]["measured_in_every_variant"], pct(c[1]["measured_in_every_variant"] / c[1]["photos"]
                                                          if c[1]["photos"] else None)) for c in main) + " |")
    for k, title in QUANTITIES:
        L.append("| spread of %s: median / p90 | " % title + " | ".join(
            "%s / %s (%d)" % (pct(c[1]["spread"][k]["median"], 2), pct(c[1]["spread"][k]["p90"], 2),
                              c[1]["spread"][k]["photos"]) for c in main) + " |")
    L.append("")
    refusals = [c for c in cols if c[2] == "refusals"]
    for c in refusals:
        m = c[1]["measured"]
        L.append("Refusals, %s: measured as is %d (%s refused); measured in some variant %d; photo-variants "
                 "measured %d of %d." % (c[0], m.get("as-is", 0), pct(1 - m.get("as-is", 0) / c[1]["photos"]
                                                                         if c[1]["photos"] else None),
                                        c[1]["measured_in_some_variant"], c[1]["photo_variants_measured"],
                                        c[1]["photo_variants"]))
    labelled = [c for c in cols if "labels" in c[1]]
    if labelled:
        L += ["", "Against the hand-made labels (`%s`, %s; as is; box width error relative to the labelled width, "
                  "per lens; pupil error per pupil found, in pixels and in labelled lens widths, the labels turned "
                  "with the photo where the library levelled it; PD-in-lens-widths error of the measured photos; "
                  "absolute values, median / p90):" % (figs.get("labels_shown"), figs.get("labels_count")), ""]
        L.append("| | " + " | ".join(c[0] for c in labelled) + " |")
        L.append("|---" * (len(labelled) + 1) + "|")
        rows = [("lens pairs found", lambda l: "%d of %d" % (l["photos_with_boxes"], l["photos"])),
                ("boxes off the labelled lens", lambda l: "%d" % l["boxes_off_lens"]),
                ("box width error", lambda l: "%s / %s" % (pct(l["width_rel_median"], 2), pct(l["width_rel_p90"], 2))),
                ("box width error, signed median", lambda l: pct(l["width_rel_signed_median"], 2)),
                ("pupil error, px", lambda l: "%s / %s (%d)" % (num(l["pupil_px_median"], 1), num(l["pupil_px_p90"], 1),
                                                                 l["pupils"])),
                ("pupil error, lens widths", lambda l: "%s / %s" % (num(l["pupil_lw_median"]), num(l["pupil_lw_p90"]))),
                ("PD-in-lens-widths error", lambda l: "%s / %s (%d)" % (num(l["pd_lw_median"], 4),
                                                                         num(l["pd_lw_p90"], 4), l["pd_measured"])),
                ("PD-in-lens-widths error, signed median", lambda l: num(l["pd_lw_signed_median"], 4))]
        for title, f in rows:
            L.append("| %s | " % title + " | ".join(f(c[1]["labels"]) for c in labelled) + " |")
    comps = [c for c in cols if c[2] == "composites"]
    for c in comps:
        t = c[1]["truth"]
        L += ["", "Composites against their truth (%s, as is): PD within 1 mm %s, PD MAE %s mm, heights within "
                  "1 mm %s; visible-pupil photos not measured %d of %d (%s), hidden-pupil photos measured %d of %d. "
                  "PD within 1 mm per variant: %s." % (
                      c[0], pct(t["pd_within_1mm"]), num(t["pd_mae"], 2), pct(t["height_within_1mm"]),
                      t["visible_not_measured"], t["visible"], pct(t["visible_not_measured_share"]),
                      t["hidden_measured"], t["hidden"],
                      ", ".join("%s %s" % (v, pct(x)) for v, x in c[1]["truth_per_variant"].items()))]
    L += ["", "Models: frame.onnx %s, eyeball.onnx %s (sha256, first 16 hex digits); tables made %s." % (
        figs["models"]["frame.onnx"], figs["models"]["eyeball.onnx"], figs["date"])]
    if figs.get("clear") and not brief:
        L += ["", "Web photos with clear lenses and both pupils visible through them, one person in the photo "
                  "(chosen by eye): " + ", ".join("`%s`" % n for n in sorted(figs["clear"])) + "."]
    if figs.get("reproduce") and not brief:
        L += ["", "Reproduce: `%s`" % figs["reproduce"]]
    return "\n".join(L) + "\n"


CARD_HEAD = """## Real photos

End to end through `optisal-measure` with both shipped models: how steady the measurements
stay on real photos under changes that should move nothing, and the errors against the
hand labels of the portraits (`python3 -m optisal_train.evaluate.yardstick report`; the
sets and how the figures are made: [docs/real_photos.md](../docs/real_photos.md)).

"""

