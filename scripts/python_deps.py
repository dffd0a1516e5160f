#!/usr/bin/env -S /usr/bin/python3
"""Checks that the Python modules a set of scripts import come from the given Debian packages.

    python_deps.py --packages "PKG PKG ..." [--ctest-json FILE] [SCRIPT ...]

The scripts are the SCRIPT arguments and, with --ctest-json (the output of
`ctest --show-only=json-v1`), every script a test runs with a Python interpreter. Imports
are read from the source, at any depth (a function's own import counts too), and followed
into the repo's own modules. Each other module that is not in the standard library must be
in MODULE_PACKAGES, its package must be among --packages, and it must be importable here.
Prints each fault with the package to install; exits 1 when there is one.
"""
import argparse
import ast
import importlib.util
import json
import os
import sys

# Module -> the Debian 12 package that provides it to /usr/bin/python3.
MODULE_PACKAGES = {
    "cv2": "python3-opencv",
    "matplotlib": "python3-matplotlib",
    "numpy": "python3-numpy",
    "onnx": "python3-onnx",
    "pytest": "python3-pytest",
    "scipy": "python3-scipy",
    "torch": "python3-torch",
    "torchvision": "python3-torchvision",
}


def imported_modules(path):
    """Dotted names of the absolute imports in one file; `from a.b import c` gives a.b
    and a.b.c (c may be a module of the package a.b)."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            yield node.module
            for alias in node.names:
                yield node.module + "." + alias.name


# Folders of the repo that scripts put on sys.path for its packages (training/: optisal_train).
PACKAGE_ROOTS = ("training",)


def local_module(name, script, root):
    """The repo file that `import name` (dotted) in `script` reaches: from the script's folder
    or one above it, or from a package root of the repo, as the scripts put them on
    sys.path; None for anything else."""
    parts = name.split(".")
    folder = os.path.dirname(os.path.abspath(script))
    folders = []
    while True:
        folders.append(folder)
        if folder == root or os.path.dirname(folder) == folder:
            break
        folder = os.path.dirname(folder)
    for folder in folders + [os.path.join(root, r) for r in PACKAGE_ROOTS]:
        base = os.path.join(folder, *parts)
        for candidate in (base + ".py", os.path.join(base, "__init__.py")):
            if os.path.isfile(candidate):
                return candidate
    return None


def ctest_scripts(json_path):
    with open(json_path, encoding="utf-8") as f:
        tests = json.load(f).get("tests", [])
    for test in tests:
        command = test.get("command") or []
        if len(command) >= 2 and os.path.basename(command[0]).startswith("python") and command[1].endswith(".py"):
            yield command[1]


def check(scripts, packages, root):
    """Faults, one line each, for the third-party modules the scripts reach; the number of files read."""
    faults = []
    seen_files = set()
    needed = {}  # module -> first file that imports it
    todo = [os.path.abspath(s) for s in scripts]
    while todo:
        path = todo.pop()
        if path in seen_files:
            continue
        seen_files.add(path)
        for name in imported_modules(path):
            local = local_module(name, path, root)
            top = name.split(".")[0]
            if local:
                todo.append(os.path.abspath(local))
            elif "." in name and local_module(top, path, root):
                continue  # a name defined in one of the repo's modules, not a module
            elif top not in sys.stdlib_module_names and top not in needed:
                needed[top] = path
    for name, path in sorted(needed.items()):
        where = os.path.relpath(path, root)
        package = MODULE_PACKAGES.get(name)
        if package is None:
            faults.append("%s imports '%s', which no Debian package in scripts/python_deps.py provides" % (where, name))
        elif package not in packages:
            faults.append("%s imports '%s' from %s, which scripts/setup.sh does not install for these tests"
                          % (where, name, package))
        elif importlib.util.find_spec(name) is None:
            faults.append("%s imports '%s', which is not installed: apt-get install %s" % (where, name, package))
    return faults, len(seen_files)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packages", required=True, help="the Debian packages the tests may rely on")
    parser.add_argument("--ctest-json", help="`ctest --show-only=json-v1` output")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("scripts", nargs="*")
    args = parser.parse_args()
    scripts = list(args.scripts)
    if args.ctest_json:
        scripts += ctest_scripts(args.ctest_json)
    if not scripts:
        sys.exit("python_deps.py: no scripts to check")
    faults, files = check(scripts, set(args.packages.split()), os.path.abspath(args.root))
    for fault in faults:
        print("python_deps.py: " + fault, file=sys.stderr)
    if faults:
        sys.exit(1)
    print("python_deps.py: %d Python files of the tests import only modules of %s"
          % (files, " ".join(sorted(p for p in args.packages.split() if p.startswith("python3")))))


if __name__ == "__main__":
    main()
