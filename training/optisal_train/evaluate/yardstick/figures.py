"""The yardstick's figures: the four quantities of a measured record, their spread over
a photo's variants, a set's shares and spreads, and composites against their truth.

  PD in lens widths            PD / lens width (pupil distance over the mean lens box width)
  lens-width ratio             image-left lens box width / image-right lens box width
  fitting height, left/right   fitting height / lens height (in lens heights)

Spread of a quantity on one photo: (max - min) / median of its values over the variants
in which the photo was measured; a photo measured in fewer than two variants has none.
"""
import numpy as np

QUANTITIES = (("pd", "PD in lens widths"), ("ratio", "lens-width ratio, image-left / image-right"),
              ("height_left", "fitting height image-left, lens heights"),
              ("height_right", "fitting height image-right, lens heights"))


def quantities(rec, variant):
    """The four quantities of a measured record, in the original photo's left and right
    (a mirrored photo's image-left lens is the original's image-right one); None when
    the record is not a measurement."""
    if rec is None or rec.get("status") != "ok":
        return None
    left, right = rec["lenses"]
    hl, hr = rec["left_height"], rec["right_height"]
    if variant == "mirrored":
        left, right, hl, hr = right, left, hr, hl
    return {"pd": rec["pd"] / rec["lens_width"], "ratio": left["box"][2] / right["box"][2],
            "height_left": hl / rec["lens_height"], "height_right": hr / rec["lens_height"]}


def spread(values):
    """(max - min) / median of a quantity over the variants it was measured in, or None
    with fewer than two values."""
    v = np.asarray([x for x in values if x is not None], float)
    if v.size < 2:
        return None
    med = np.median(v)
    return float((v.max() - v.min()) / abs(med)) if med else None


def photo_spreads(records):
    """{variant: record} of one photo -> {quantity: spread or None}."""
    q = {v: quantities(r, v) for v, r in records.items()}
    return {k: spread([x[k] for x in q.values() if x is not None]) for k, _ in QUANTITIES}


def farthest_variant(records):
    """The measured variant whose PD in lens widths lies farthest from the photo's median."""
    q = {v: quantities(r, v) for v, r in records.items()}
    q = {v: x for v, x in q.items() if x is not None}
    if len(q) < 2:
        return None
    med = np.median([x["pd"] for x in q.values()])
    return max((v for v in q if v != "as-is"), key=lambda v: abs(q[v]["pd"] - med), default=None)


def percentile(values, p):
    v = [x for x in values if x is not None]
    return float(np.percentile(v, p)) if v else None


def truth_summary(rows, recs):
    """As-is figures of composites against their truth: shares over all photos."""
    n = len(rows)
    err = [rec["pd"] - r["truth_mm"]["pd"] for r, rec in zip(rows, recs) if rec and rec["status"] == "ok"]
    a = np.abs(err)
    visible = [all(r["pupil_visible"]) for r in rows]
    vis_missed = sum(v and not (rec and rec["status"] == "ok") for v, rec in zip(visible, recs))
    hid_measured = sum((not v) and rec is not None and rec["status"] == "ok" for v, rec in zip(visible, recs))
    heights = [abs(rec[k] - r["truth_mm"][k]) for r, rec in zip(rows, recs) if rec and rec["status"] == "ok"
               for k in ("left_height", "right_height")]
    return {"photos": n, "measured": int(a.size), "pd_within_1mm": float((a <= 1.0).sum() / n) if n else None,
            "pd_mae": float(a.mean()) if a.size else None, "pd_median_abs": percentile(a, 50),
            "pd_p95_abs": percentile(a, 95), "height_within_1mm": float(sum(h <= 1.0 for h in heights) / (2 * n))
            if n else None, "visible": sum(visible), "visible_not_measured": vis_missed,
            "visible_not_measured_share": vis_missed / sum(visible) if sum(visible) else None,
            "hidden": n - sum(visible), "hidden_measured": hid_measured,
            "hidden_measured_share": hid_measured / (n - sum(visible)) if n - sum(visible) else None}


# ---------------------------------------------------------------- a set's figures

def set_summary(photos, variants):
    """photos: [{"name", "records": {variant: record}}]. Shares measured per variant, over
    every photo-variant and in every variant; spread figures of the four quantities."""
    n = len(photos)
    out = {"photos": n, "variants": list(variants), "measured": {}}
    for v in variants:
        out["measured"][v] = sum(quantities(p["records"].get(v), v) is not None for p in photos)
    total = n * len(variants)
    done = sum(out["measured"].values())
    out["photo_variants"] = total
    out["photo_variants_measured"] = done
    out["photo_variants_share"] = done / total if total else None
    out["measured_in_every_variant"] = sum(all(quantities(p["records"].get(v), v) is not None for v in variants)
                                           for p in photos)
    out["measured_in_some_variant"] = sum(any(quantities(p["records"].get(v), v) is not None for v in variants)
                                          for p in photos)
    spreads = [photo_spreads(p["records"]) for p in photos]
    out["spread"] = {}
    for k, _ in QUANTITIES:
        s = [x[k] for x in spreads if x[k] is not None]
        out["spread"][k] = {"photos": len(s), "median": percentile(s, 50), "p90": percentile(s, 90)}
    return out

