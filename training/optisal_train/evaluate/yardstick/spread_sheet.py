"""The contact sheet of a set's largest PD spreads: each photo as it is and in its
farthest variant, both annotated by the tool, with the quantities of every variant."""
import os
import shutil

import cv2
import numpy as np

from ... import sheet
from ..evaluate import frame_crop
from .figures import farthest_variant, photo_spreads, quantities
from .sets import run_tool
from .variants import write_variant


def contact_sheet(tool, name, photos, out, jobs, n=8, tile=(420, 260), credit=None):
    """Writes <out>/<name>/sheet.jpg of the n photos with the largest PD spread and
    <out>/<name>/sheet.txt naming them; answers the sheet's path (None when no photo
    has a spread)."""
    scored = [(s, p) for p in photos for s in [photo_spreads(p["records"])["pd"]] if s is not None]
    scored.sort(key=lambda t: -t[0])
    picks = scored[:n]
    if not picks:
        return None
    folder = os.path.join(out, name, "sheet")
    os.makedirs(folder, exist_ok=True)
    items = []
    for i, (s, p) in enumerate(picks):
        for v in ("as-is", farthest_variant(p["records"])):
            if v is None:
                continue
            base = os.path.join(folder, "%02d-%s" % (i, v))
            path = p["path"] if v == "as-is" else write_variant((p["path"], v, base))
            items.append((i, v, path, p["lens"]))
    recs = run_tool(tool, [(it[2], it[3][0], it[3][1]) for it in items], folder, jobs,
                    annotate=os.path.join(folder, "annotated"))
    pictures = {}
    for (i, v, _, _), rec in zip(items, recs):
        img = cv2.imread(rec["annotated"]) if rec.get("annotated") else None
        if img is not None:
            img = frame_crop(img, rec, tile, side=0.6, above=1.0, below=1.0)
        pictures[i, v != "as-is"] = sheet.write_lines(sheet.fit(img, tile), [v], outline=(255, 255, 255),
                                                      colours=((20, 20, 20),), scale=0.55, origin=(6, 18))
    rows = []
    for i, (s, p) in enumerate(picks):
        sp = photo_spreads(p["records"])
        lines = ["%s  PD spread %.1f %%, ratio %s, heights %s / %s" % (
            p["name"], 100 * s, *["-" if sp[k] is None else "%.1f %%" % (100 * sp[k])
                                  for k in ("ratio", "height_left", "height_right")])]
        if "row" in p:
            lines[0] += "; true PD %.3f lens widths" % (p["row"]["truth_mm"]["pd"] / p["row"]["A_mm"])
        qs = [(v, quantities(p["records"].get(v), v)) for v in p["records"]]
        lines.append("PD in lens widths: " + "  ".join("%s %s" % (v, "-" if q is None else "%.3f" % q["pd"])
                                                       for v, q in qs))
        lines.append("ratio: " + "  ".join("%s %s" % (v, "-" if q is None else "%.3f" % q["ratio"]) for v, q in qs))
        pair = sheet.grid([pictures.get((i, False)), pictures.get((i, True))], cols=2, fill=40)
        rows.append(sheet.captioned(pair, lines, 64, scale=0.42))
    if credit:
        rows.append(sheet.captioned(rows[0][:0], [credit], 24, colours=((60, 60, 60),), scale=0.42, origin=(6, 16)))
    path = os.path.join(out, name, "sheet.jpg")
    sheet.save(path, np.vstack(rows), quality=82)
    shutil.rmtree(folder, ignore_errors=True)
    with open(os.path.join(out, name, "sheet.txt"), "w") as f:
        for s, p in picks:
            f.write("%s %.4f %s\n" % (p["name"], s, farthest_variant(p["records"])))
    return path
