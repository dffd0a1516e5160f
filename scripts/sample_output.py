#!/usr/bin/env -S /usr/bin/python3
"""The bundled sample's measurement, as scripts/measure-sample.sh prints it, and the README's
copy of it (the block between its "sample output" markers).

    sample_output.py --tool BIN --print     measure samples/sample.jpg in the repo (writing
                                            samples/sample_annotated.jpg) and print it
    sample_output.py --tool BIN             check that the README's block is what the tool
                                            prints now (exit 1 with the difference if not)
    sample_output.py --tool BIN --write     write what the tool prints now into the README

BIN is the optisal-measure to run (build/tools/measure/optisal-measure by default). The
check and --write measure in a scratch folder (--work, default a temporary one) holding
the sample under the same names, so the repo's annotated picture is left alone.
"""
import argparse
import difflib
import json
import os
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "training"))
from optisal_train import markdown  # noqa: E402  (the repo's own package, found above)

BLOCK = "sample output"


def measure(tool, folder):
    """(what the tool prints for the sample measured in folder, followed by the true
    values; the tool's exit status)."""
    with open(os.path.join(REPO, "samples", "sample.json")) as f:
        truth = json.load(f)
    cmd = [os.path.abspath(tool), "samples/sample.jpg", "--lens-width", str(truth["A_mm"]),
           "--lens-height", str(truth["B_mm"]), "--annotate", "samples/sample_annotated.jpg"]
    run = subprocess.run(cmd, cwd=folder, stdout=subprocess.PIPE, text=True)
    text = run.stdout + ("true values (samples/sample.json): PD %.2f, mono PD %.2f | %.2f, fitting height %.2f | %.2f mm\n"
                         % (truth["pd"], truth["left_mono_pd"], truth["right_mono_pd"], truth["left_height"],
                            truth["right_height"]))
    return text, run.returncode


def fenced(text):
    return "```\n" + text + "```\n"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", default=os.path.join(REPO, "build", "tools", "measure", "optisal-measure"))
    ap.add_argument("--readme", default=os.path.join(REPO, "README.md"))
    ap.add_argument("--work", help="scratch folder for the check and --write [a temporary one]")
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--print", action="store_true", help="measure in the repo and print, as measure-sample.sh does")
    mode.add_argument("--write", action="store_true", help="write the tool's output into the README's block")
    a = ap.parse_args(argv)
    if a.print:
        text, status = measure(a.tool, REPO)
        sys.stdout.write(text)
        return status
    work = a.work or tempfile.mkdtemp(prefix="sample-output-")
    try:
        os.makedirs(os.path.join(work, "samples"), exist_ok=True)
        shutil.copyfile(os.path.join(REPO, "samples", "sample.jpg"), os.path.join(work, "samples", "sample.jpg"))
        text, status = measure(a.tool, work)
    finally:
        if not a.work:
            shutil.rmtree(work, ignore_errors=True)
    if status != 0:
        sys.stdout.write(text)
        print("sample_output.py: the tool exited with status %d" % status, file=sys.stderr)
        return 1
    if a.write:
        if not markdown.replace_block(a.readme, BLOCK, fenced(text)):
            print("sample_output.py: %s has no %s markers" % (a.readme, BLOCK), file=sys.stderr)
            return 1
        print("sample_output.py: wrote the sample's output into %s" % a.readme)
        return 0
    shown = markdown.read_block(a.readme, BLOCK)
    if shown is None:
        print("sample_output.py: %s has no %s markers" % (a.readme, BLOCK), file=sys.stderr)
        return 1
    if shown != fenced(text):
        sys.stdout.writelines(difflib.unified_diff(shown.splitlines(True), fenced(text).splitlines(True),
                                                   "README.md (sample output)", "what the tool prints now"))
        print("sample_output.py: the README's sample output is stale; after checking the new figures, "
              "scripts/sample_output.py --write puts them there", file=sys.stderr)
        return 1
    print("sample_output.py: the README's sample output is what the tool prints")
    return 0


if __name__ == "__main__":
    sys.exit(main())
