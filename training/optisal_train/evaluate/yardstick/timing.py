"""Both models' run times at 2 threads, a baseline's folder against a candidate's: the
benchmark program built under the cache, run in a cpuset cgroup of two CPUs with the
folders taking turns; and what of a model fixes its run time (its architecture)."""
import json
import os
import re
import shutil
import subprocess
import sys

from ... import paths

REPO, CACHE = paths.REPO, paths.CACHE
MAX_BUILD_JOBS = 4

def build_source(build):
    """The source folder a build folder was configured from (None when it has none)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def cached_build(build, target, flags, jobs):
    """Build target of this checkout in the cache's build folder, configured with flags
    first where it is not yet. A folder configured from another checkout (the cache
    outlives checkouts) is emptied and configured again, so the build is always this
    checkout's code."""
    source = build_source(build)
    if source is not None and os.path.realpath(source) != os.path.realpath(REPO):
        shutil.rmtree(build)
        source = None
    if source is None:
        subprocess.run(["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DOPTISAL_BUILD_TESTS=OFF"]
                       + flags, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j", str(min(jobs, MAX_BUILD_JOBS)), "--target", target],
                   check=True, stdout=subprocess.DEVNULL)


def complete_models(models, folder):
    """A folder with models's frame.onnx and eyeball.onnx, the repo's models/ filling
    in one missing there (copies: the files measured must not change under a run)."""
    os.makedirs(folder, exist_ok=True)
    for m in ("frame.onnx", "eyeball.onnx"):
        src = os.path.join(models, m)
        if not os.path.exists(src):
            src = os.path.join(REPO, "models", m)
            print("yardstick: %s has no %s; the repo's is used" % (models, m), file=sys.stderr)
        tmp = os.path.join(folder, m + ".tmp")
        shutil.copyfile(src, tmp)
        os.replace(tmp, os.path.join(folder, m))
    return folder


def cpuset_runner(cpus):
    """A preexec function that moves the child into a cpuset cgroup of those CPUs (the
    runtime pins its workers, so an affinity mask alone does not hold them), or None
    where no cgroup can be made (then only the affinity mask holds)."""
    root = "/sys/fs/cgroup/cpuset"
    group = os.path.join(root, "optisal-yard")
    try:
        os.makedirs(group, exist_ok=True)
        with open(os.path.join(group, "cpuset.cpus"), "w") as f:
            f.write(cpus)
        with open(os.path.join(root, "cpuset.mems")) as f:
            mems = f.read().strip()
        with open(os.path.join(group, "cpuset.mems"), "w") as f:
            f.write(mems)
    except OSError:
        group = None
    wanted = {int(c) for part in cpus.split(",") for c in
              (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))}

    def enter():
        if group:
            with open(os.path.join(group, "tasks"), "w") as f:
                f.write(str(os.getpid()))
        os.sched_setaffinity(0, wanted)
    return enter, group is not None


# The benchmark program's runs of each model alone (bench/bench_optisal.cpp names them).
MODEL_RUNS = "^model/(frame|eyeball)/"


def turn_medians(report):
    """[(model file, ms)] of one benchmark program's JSON report: each model run's median
    over its repetitions (Google Benchmark's aggregate)."""
    return [(re.match(MODEL_RUNS, b["name"]).group(1) + ".onnx", b["ms"]) for b in report["benchmarks"]
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median"
            and re.match(MODEL_RUNS, b["name"])]


def model_run_times(models_list, cpus="2,3", rounds=9, samples=15, jobs=MAX_BUILD_JOBS):
    """Run time (ms) of each model of each folder at 2 threads on the given CPUs, through
    the benchmark program's model runs with the threads fitted to the allowed CPUs; the
    folders take turns, rounds times, against drift of the machine's load. Answers
    {folder: {model: [median of each turn]}} and whether a cgroup held. Other work on the
    machine only adds time, so the lowest turn is the steadiest figure."""
    build = os.path.join(CACHE, "yard", "build-bench")
    cached_build(build, "optisal_bench", ["-DOPTISAL_BUILD_TOOLS=OFF"], jobs)
    program = os.path.join(build, "bench", "optisal_bench")
    enter, held = cpuset_runner(cpus)
    times = {m: {"frame.onnx": [], "eyeball.onnx": []} for m in models_list}
    out = os.path.join(build, "yard-timing.json")
    for _ in range(rounds):
        for m in models_list:
            subprocess.run([program, "--models=" + m, "--samples=%d" % samples,
                            "--benchmark_filter=" + MODEL_RUNS,
                            "--benchmark_out=" + out, "--benchmark_out_format=json"], check=True,
                           stdout=subprocess.DEVNULL, preexec_fn=enter)
            with open(out) as f:
                for name, ms in turn_medians(json.load(f)):
                    times[m][name].append(ms)
    return times, held


def architecture(path):
    """What fixes a model's run time apart from its weights' values: the nodes in order
    (operator, attributes, inputs and outputs), the initializers' shapes and types, and
    the graph's inputs and outputs."""
    import onnx  # only the run-time comparison needs it
    m = onnx.load(path)
    g = m.graph
    return {"nodes": [(n.op_type, n.domain, tuple(n.input), tuple(n.output),
                       tuple(sorted(onnx.helper.printable_attribute(a) for a in n.attribute))) for n in g.node],
            "initializers": sorted((t.name, tuple(t.dims), t.data_type) for t in g.initializer),
            "io": [str(v.type) for v in list(g.input) + list(g.output)],
            "opsets": sorted((o.domain, o.version) for o in m.opset_import)}
