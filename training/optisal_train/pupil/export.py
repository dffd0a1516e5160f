"""Export a trained checkpoint to models/eyeball.onnx (opset 17) and check it.

    /usr/bin/python3 -m optisal_train.pupil.export --ckpt CACHE/pupil/run/best.pt

1. Calibrates the presence offset on the validation items (so that at most
   --max-refused of the visible validation pupils are refused at the heat peak).
2. Exports the network with that offset and the heat-logit shift (peak logit 2).
3. Runs the ONNX file through ONNX Runtime (tools/ort_run.cpp, built against
   third_party/onnxruntime) on real crops and compares with PyTorch: the maps
   must agree to 1e-3 and the peak cell must be the same. Exit status 1 if not.
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys

import numpy as np
import onnx
import torch

from .. import paths
from .common import INPUT
from ..macs import count_macs
from .model import EyeNet, ExportWrapper

ORT_DIR = os.path.join(paths.REPO, "third_party", "onnxruntime")


def build_ort_run():
    """The ort_run program in the cache, built against this checkout's runtime. The
    cache outlives checkouts, so the program is named after the runtime folder it
    links to (its real path: a checkout's runtime may be a link to another's)."""
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ort_run.cpp")
    lib = os.path.realpath(os.path.join(ORT_DIR, "lib"))
    exe = os.path.join(paths.PUPIL_CACHE, "ort_run-" + hashlib.sha256(lib.encode()).hexdigest()[:12])
    if os.path.exists(exe) and os.path.getmtime(exe) >= os.path.getmtime(src):
        return exe
    os.makedirs(paths.PUPIL_CACHE, exist_ok=True)
    inc = os.path.join(ORT_DIR, "include")
    if not os.path.exists(os.path.join(inc, "onnxruntime_cxx_api.h")):
        inc = os.path.join(inc, "onnxruntime")
    subprocess.run(["g++", "-O2", "-std=c++17", src, "-I", inc, "-L", lib, "-lonnxruntime",
                    "-Wl,-rpath," + lib, "-o", exe], check=True)
    return exe


def run_ort(model_path, inputs, threads=2, repeats=0):
    """inputs: float32 [N, 3, 512, 512] -> (out1 [N, 16384], out2 [N, 16384], timing line)."""
    exe = build_ort_run()
    fin = os.path.join(paths.PUPIL_CACHE, "ort_in_%d.f32" % os.getpid())
    fout = os.path.join(paths.PUPIL_CACHE, "ort_out_%d.f32" % os.getpid())
    np.ascontiguousarray(inputs, np.float32).tofile(fin)
    r = subprocess.run([exe, model_path, fin, fout, str(threads), str(repeats)], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("ort_run failed: " + r.stderr)
    o = np.fromfile(fout, np.float32).reshape(len(inputs), 2, -1)
    os.remove(fin)
    os.remove(fout)
    return o[:, 0], o[:, 1], r.stdout.strip()


def calibrate(rows, max_refused):
    """Presence offset: the smallest shift that refuses at most max_refused of the
    visible in-band validation pupils at their heat peak (never a negative shift
    beyond what the data ask for)."""
    pos = np.array([r["raw"] for r in rows if r["pos"] and r["score"] != -1])
    if len(pos) == 0:
        return 0.0
    q = np.quantile(pos, max_refused)
    return float(max(0.0, 0.05 - q))


def export(net, bias, path):
    wrap = ExportWrapper(net, presence_bias=bias).eval()
    x = torch.zeros(1, 3, INPUT, INPUT)
    torch.onnx.export(wrap, x, path, opset_version=17, input_names=["input"],
                      output_names=["output1", "output2"], do_constant_folding=True)
    m = onnx.load(path)
    onnx.checker.check_model(m)
    m.doc_string = "KivoOptisal pupil locator: input [1,3,512,512] RGB normalised; output1 heat logits, output2 presence logits, [1,1,128,128]"
    onnx.save(m, path)
    return wrap


def check(wrap, path, inputs):
    with torch.no_grad():
        a, b = wrap(torch.from_numpy(inputs))
    a = a.numpy().reshape(len(inputs), -1)
    b = b.numpy().reshape(len(inputs), -1)
    o1, o2, _ = run_ort(path, inputs)
    d1, d2 = float(np.abs(o1 - a).max()), float(np.abs(o2 - b).max())
    same_peak = bool((o1.argmax(1) == a.argmax(1)).all())
    return dict(max_diff_output1=d1, max_diff_output2=d2, same_peak=same_peak, n=len(inputs),
                ok=bool(d1 < 1e-3 and d2 < 1e-3 and same_peak))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ckpt", default=os.path.join(paths.PUPIL_CACHE, "run1", "best.pt"))
    ap.add_argument("--out", default=os.path.join(paths.MODELS, "eyeball.onnx"))
    ap.add_argument("--max-refused", type=float, default=0.005)
    ap.add_argument("--bias", type=float, default=None, help="presence offset (skip calibration)")
    ap.add_argument("--main", default=paths.composite_set("main"), help="composite set for the calibration")
    ap.add_argument("--calib-comp", type=int, default=1500,
                    help="validation eyes of --main added to the calibration (0: none)")
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--threads", type=int, default=6)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)

    from . import train  # the validation items and the evaluation loop
    ck = torch.load(args.ckpt)
    net = EyeNet(tuple(ck["widths"]))
    net.load_state_dict(ck["model"])
    net.eval()

    targs = argparse.Namespace(seed=ck.get("args", {}).get("seed", 1234) if "args" in ck else 1234,
                               dev=paths.composite_set("dev"), val_comp=400)
    items, _ = train.build_val(targs)
    rows = train.evaluate(net, items, args.workers)
    if args.calib_comp:
        # more validation composites for the presence offset: a quantile of the few
        # hundred visible pupils of the training-time validation is one or two eyes
        comps = train.val_composite_eyes(args.main)
        rng = np.random.default_rng(targs.seed + 29)
        extra = [(comps[i], int(rng.integers(2 ** 62)), False)
                 for i in rng.permutation(len(comps))[:args.calib_comp]]
        rows = rows + train.evaluate(net, extra, args.workers)
    bias = args.bias if args.bias is not None else calibrate(rows, args.max_refused)
    before, after = train.summarise(rows), train.summarise(rows, bias)

    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    wrap = export(net, bias, args.out)

    # real crops for the comparison: the first validation items
    ds = train.EpochSet(items[:8])
    inputs = torch.stack([train.to_tensor(ds[i]["input"][None])[0] for i in range(len(ds))]).numpy()
    chk = check(wrap, args.out, inputs)
    _, _, timing = run_ort(args.out, inputs[:1], threads=2, repeats=50)
    info = dict(ckpt=args.ckpt, step=ck.get("step"), presence_bias=bias, val_before=before, val_after=after,
                check=chk, ort_2_threads=timing, params=sum(p.numel() for p in net.parameters()),
                gmac=count_macs(net, torch.zeros(1, 3, INPUT, INPUT)) / 1e9, file_bytes=os.path.getsize(args.out))
    print(json.dumps(info, indent=1))
    with open(os.path.join(paths.PUPIL_CACHE, "export_info.json"), "w") as f:
        json.dump(info, f, indent=1)
    if not chk["ok"]:
        print("export check FAILED", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
