"""Hand-made labels of photos (lens boxes and pupils) and a record's errors against them."""
import csv
import math
import os

from .figures import percentile

LABEL_FIELDS = ("left_x", "left_y", "left_w", "left_h", "right_x", "right_y", "right_w", "right_h",
                "left_pupil_x", "left_pupil_y", "right_pupil_x", "right_pupil_y")


def read_labels(path):
    """{photo file name: row} of a labels CSV (or of a photo,split list): "split", "frame",
    and when the row has both boxes and both pupils, "labelled" True and those as floats."""
    out = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            name = os.path.basename((row.get("photo") or "").strip())
            if not name:
                continue
            vals = {"split": (row.get("split") or "").strip(), "frame": (row.get("frame") or "").strip()}
            try:
                vals.update({k: float(row[k]) for k in LABEL_FIELDS})
                vals["labelled"] = True
            except (KeyError, TypeError, ValueError):
                vals["labelled"] = False
            out[name] = vals
    return out


def label_geometry(lab):
    """Boxes (x, y, w, h) and pupils of a label row, image-left first."""
    boxes = [[lab["left_x"], lab["left_y"], lab["left_w"], lab["left_h"]],
             [lab["right_x"], lab["right_y"], lab["right_w"], lab["right_h"]]]
    pupils = [[lab["left_pupil_x"], lab["left_pupil_y"]], [lab["right_pupil_x"], lab["right_pupil_y"]]]
    return boxes, pupils


def level_points(points, boxes):
    """The points as they lie in the photo levelled the way the library levels it: turned
    about the midpoint of the two box centres until the centres are level. The library
    turns by its own first detection's centres; the labelled boxes stand in for them."""
    (c1x, c1y), (c2x, c2y) = [(b[0] + b[2] / 2, b[1] + b[3] / 2) for b in boxes]
    mx, my = (c1x + c2x) / 2, (c1y + c2y) / 2
    a = -math.atan2(c2y - c1y, c2x - c1x)
    ca, sa = math.cos(a), math.sin(a)
    return [[mx + ca * (x - mx) - sa * (y - my), my + sa * (x - mx) + ca * (y - my)] for x, y in points]


def label_errors(rec, lab):
    """Errors of one as-is record against its label: relative box width error per lens
    (when the tool kept two boxes), pupil error in pixels and in labelled lens widths
    per pupil found, PD-in-lens-widths error (when measured), all image-left first."""
    boxes, pupils = label_geometry(lab)
    out = {"width_rel": [], "pupil_px": [], "pupil_lw": [], "pd_lw": None, "box_off": 0}
    lenses = rec.get("lenses") if rec else None
    if not lenses or any(l["box"][2] <= 0 for l in lenses):
        return out
    if rec.get("levelled"):
        pupils = level_points(pupils, boxes)
        centres = level_points([[b[0] + b[2] / 2, b[1] + b[3] / 2] for b in boxes], boxes)
    else:
        centres = [[b[0] + b[2] / 2, b[1] + b[3] / 2] for b in boxes]
    for lens, box, pupil, c in zip(lenses, boxes, pupils, centres):
        x, y, w, h = lens["box"]
        out["width_rel"].append(w / box[2] - 1)
        # a box whose centre misses the labelled lens by more than half its size holds another thing
        if abs(x + w / 2 - c[0]) > box[2] / 2 or abs(y + h / 2 - c[1]) > box[3] / 2:
            out["box_off"] += 1
        if lens.get("pupil") is not None and lens.get("pupil_score", 0) > 0:
            d = math.hypot(lens["pupil"][0] - pupil[0], lens["pupil"][1] - pupil[1])
            out["pupil_px"].append(d)
            out["pupil_lw"].append(d / box[2])
    if rec.get("status") == "ok":
        true_pd = math.hypot(pupils[1][0] - pupils[0][0], pupils[1][1] - pupils[0][1]) / ((boxes[0][2] + boxes[1][2]) / 2)
        out["pd_lw"] = rec["pd"] / rec["lens_width"] - true_pd
    return out


def label_summary(errs):
    """Median and 90th percentile of the absolute errors over a list of label_errors."""
    w = [abs(e) for x in errs for e in x["width_rel"]]
    px = [e for x in errs for e in x["pupil_px"]]
    lw = [e for x in errs for e in x["pupil_lw"]]
    pd = [x["pd_lw"] for x in errs if x["pd_lw"] is not None]
    return {"photos": len(errs), "photos_with_boxes": sum(bool(x["width_rel"]) for x in errs),
            "boxes_off_lens": sum(x["box_off"] for x in errs),
            "width_rel_median": percentile(w, 50), "width_rel_p90": percentile(w, 90),
            "width_rel_signed_median": percentile([e for x in errs for e in x["width_rel"]], 50),
            "pupils": len(px), "pupil_px_median": percentile(px, 50), "pupil_px_p90": percentile(px, 90),
            "pupil_lw_median": percentile(lw, 50), "pupil_lw_p90": percentile(lw, 90),
            "pd_measured": len(pd), "pd_lw_median": percentile([abs(e) for e in pd], 50),
            "pd_lw_p90": percentile([abs(e) for e in pd], 90), "pd_lw_signed_median": percentile(pd, 50)}

