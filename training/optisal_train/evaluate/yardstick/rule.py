"""The ship rule: a candidate's `rule` figures set against the baseline's, clause by
clause, and the verdict's text."""
from .tables import pct


def rule_figures(figs):
    """The figures of a `rule` folder the ship rule compares."""
    r = figs["sets"]["R"]
    rs = r["subsets"].get("split heldout", r["all"])
    n = figs["sets"]["N"]
    nh = n["subsets"].get("split heldout")
    v = figs["sets"]["V"]["all"]["truth"]
    return {"R_photos": rs["photos"], "R_photo_variants": rs["photo_variants"],
            "R_photo_variants_measured": rs["photo_variants_measured"], "R_share": rs["photo_variants_share"],
            "R_spread_median": rs["spread"]["pd"]["median"], "R_spread_p90": rs["spread"]["pd"]["p90"],
            "R_width_err_median": (rs.get("labels") or {}).get("width_rel_median"),
            "N_photos": n["all"]["photos"], "N_measured": n["all"]["measured"]["as-is"],
            "N_heldout_photos": nh["photos"] if nh else None, "N_heldout_measured": nh["measured"]["as-is"] if nh else None,
            "V_photos": v["photos"], "V_pd_within_1mm": v["pd_within_1mm"],
            "V_visible_not_measured": v["visible_not_measured_share"], "V_hidden_measured": v["hidden_measured_share"]}


def verdict(s, c, timing=None, n_heldout=False):
    """Clause by clause: [(clause, [(figure, S, C, test, passed)], passed)]. n_heldout:
    the candidate was trained on some portraits without glasses, so only the held-out
    ones count for N."""
    def line(name, sv, cv, test, ok):
        return (name, sv, cv, test, bool(ok))
    clauses = []
    have_w = s["R_width_err_median"] is not None and c["R_width_err_median"] is not None
    c1 = [line("R photo-variants measured (share)", s["R_share"], c["R_share"], "C >= S", c["R_share"] >= s["R_share"]),
          line("R PD spread median", s["R_spread_median"], c["R_spread_median"], "C <= S",
               c["R_spread_median"] <= s["R_spread_median"]),
          line("R PD spread p90", s["R_spread_p90"], c["R_spread_p90"], "C <= 1.1 x S",
               c["R_spread_p90"] <= 1.1 * s["R_spread_p90"])]
    if have_w:
        c1.append(line("R box width error median", s["R_width_err_median"], c["R_width_err_median"],
                       "C <= S + 0.1 pt", c["R_width_err_median"] <= s["R_width_err_median"] + 0.001))
    clauses.append(("1. R no worse", c1, all(x[4] for x in c1)))
    c2 = [line("R photo-variants measured (count)", s["R_photo_variants_measured"], c["R_photo_variants_measured"],
               "C >= S + 1", c["R_photo_variants_measured"] >= s["R_photo_variants_measured"] + 1),
          line("R PD spread median", s["R_spread_median"], c["R_spread_median"], "C <= 0.9 x S",
               c["R_spread_median"] <= 0.9 * s["R_spread_median"]),
          line("R PD spread p90", s["R_spread_p90"], c["R_spread_p90"], "C <= 0.9 x S",
               c["R_spread_p90"] <= 0.9 * s["R_spread_p90"])]
    if have_w:
        c2.append(line("R box width error median", s["R_width_err_median"], c["R_width_err_median"], "C <= 0.9 x S",
                       c["R_width_err_median"] <= 0.9 * s["R_width_err_median"]))
    clauses.append(("2. R better in one", c2, any(x[4] for x in c2)))
    k = "N_heldout_measured" if n_heldout else "N_measured"
    c3 = [line("N%s photos measured as is" % (" held-out" if n_heldout else ""), s[k], c[k], "C <= max(S, 0)",
               c[k] <= max(s[k], 0))]
    clauses.append(("3. N refused", c3, c3[0][4]))
    c4 = [line("V PD within 1 mm", s["V_pd_within_1mm"], c["V_pd_within_1mm"], "C >= S - 1.0 pt",
               c["V_pd_within_1mm"] >= s["V_pd_within_1mm"] - 0.010),
          line("V visible-pupil photos not measured", s["V_visible_not_measured"], c["V_visible_not_measured"],
               "C <= S + 0.5 pt", c["V_visible_not_measured"] <= s["V_visible_not_measured"] + 0.005),
          line("V hidden-pupil photos measured", s["V_hidden_measured"], c["V_hidden_measured"], "C <= max(5 %, S)",
               (c["V_hidden_measured"] or 0) <= max(0.05, s["V_hidden_measured"] or 0))]
    clauses.append(("4. V no worse", c4, all(x[4] for x in c4)))
    if timing:
        same = timing.get("_same_architecture", {})
        c5 = [line("%s run at 2 threads, ms%s" % (m, ", same architecture as S" if same.get(m) else ""),
                   timing[m][0], timing[m][1], "C <= 1.05 x S" + (" (passes by construction)" if same.get(m) else ""),
                   same.get(m) or timing[m][1] <= 1.05 * timing[m][0]) for m in sorted(timing) if not m.startswith("_")]
        clauses.append(("5. run time", c5, all(x[4] for x in c5)))
    return clauses


def verdict_text(name, s, c, clauses, complete, timing=None):
    def show(v):
        if isinstance(v, float) and abs(v) <= 1.5:
            return "%.4f" % v
        return "%.4g" % v if isinstance(v, float) else str(v)
    L = ["# Verdict: %s" % name, "", "Against the baseline S (the shipped models); figures from "
         "`python3 -m optisal_train.evaluate.yardstick rule` on the validation sets (R: held-out labelled "
         "portraits in glasses, every variant; N: portraits without glasses, as is; V: validation composites, "
         "as is). Shares are fractions (0.0123 = 1.23 %).", ""]
    L.append("| clause | figure | S | C | test | pass |")
    L.append("|---|---|---|---|---|---|")
    for title, lines, ok in clauses:
        for fig, sv, cv, test, good in lines:
            L.append("| %s | %s | %s | %s | %s | %s |" % (title, fig, show(sv), show(cv), test, "yes" if good else "no"))
        L.append("| **%s** | | | | | **%s** |" % (title, "pass" if ok else "fail"))
    ships = all(ok for _, _, ok in clauses) and complete
    L += ["", "Photos: R %d (%d photo-variants), N %d (held out %s; measured as is: S %s, C %s), V %d." % (
        c["R_photos"], c["R_photo_variants"], c["N_photos"], c["N_heldout_photos"], s["N_heldout_measured"],
        c["N_heldout_measured"], c["V_photos"]), ""]
    if not complete:
        L.append("Run time (clause 5) not measured: the verdict is incomplete.")
    elif timing.get("_how"):
        h = timing["_how"]
        L.append("Run times: the benchmark program's model runs with 2 threads on CPUs %s (%s), the folders "
                 "taking turns %d times, %d runs a turn; the figure is the lowest median of a turn (other work on "
                 "the machine only adds time). Medians of the turns, ms:" % (
                     h["cpus"], "cpuset cgroup" if h["cgroup"] else "affinity mask only", h["rounds"], h["samples"]))
        for who in h["turns"]:
            L.append("- %s: " % who + "; ".join("%s %s" % (m, " ".join("%.1f" % x for x in v))
                                                for m, v in sorted(h["turns"][who].items())))
        if h.get("baseline_again"):
            L.append("")
            L.append("The baseline's files timed again in the same turns: " + ", ".join(
                "%s %.2f ms against %.2f (%+.0f %%)" % (m, v, timing[m][0], 100 * (v / timing[m][0] - 1))
                for m, v in sorted(h["baseline_again"].items())) + ": what the machine's load alone moves.")
        L.append("")
    L.append("Verdict: **%s**." % ("ships" if ships else "does not ship" if complete or not all(
        ok for _, _, ok in clauses) else "incomplete"))
    return "\n".join(L) + "\n"


def reported_text(base, cand):
    """The figures the rule reports but does not decide on (web photos, test composites),
    of two `report` folders' figures, side by side."""
    L = ["## Reported, not deciding", "", "| set | figure | S | C |", "|---|---|---|---|"]
    for name, sb in base["sets"].items():
        sc = cand["sets"].get(name)
        if not sc or name.startswith("real portraits"):
            continue
        for sub in ["all"] + sorted(sb["subsets"]):
            fb = sb["all"] if sub == "all" else sb["subsets"][sub]
            fc = sc["all"] if sub == "all" else sc["subsets"].get(sub)
            if fc is None:
                continue
            title = name if sub == "all" else "%s, %s" % (name, sub)
            rows = [("measured as is", "%d of %d" % (fb["measured"]["as-is"], fb["photos"]),
                     "%d of %d" % (fc["measured"]["as-is"], fc["photos"])),
                    ("photo-variants measured", pct(fb["photo_variants_share"]), pct(fc["photo_variants_share"])),
                    ("PD spread median / p90", "%s / %s" % (pct(fb["spread"]["pd"]["median"], 2),
                                                             pct(fb["spread"]["pd"]["p90"], 2)),
                     "%s / %s" % (pct(fc["spread"]["pd"]["median"], 2), pct(fc["spread"]["pd"]["p90"], 2)))]
            if "truth" in fb:
                rows.append(("PD within 1 mm, as is", pct(fb["truth"]["pd_within_1mm"]), pct(fc["truth"]["pd_within_1mm"])))
                rows.append(("visible-pupil photos not measured", str(fb["truth"]["visible_not_measured"]),
                             str(fc["truth"]["visible_not_measured"])))
                rows.append(("hidden-pupil photos measured", str(fb["truth"]["hidden_measured"]),
                             str(fc["truth"]["hidden_measured"])))
            L += ["| %s | %s | %s | %s |" % (title, r[0], r[1], r[2]) for r in rows]
    return "\n".join(L) + "\n"

