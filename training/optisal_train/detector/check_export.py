"""Check an exported frame.onnx against the PyTorch checkpoint it came from.

1. Contract: input "images" float [1, 3, 640, 640], output "output0" float
   [1, N, 6], class column 0, confidences in 0..1.
2. Raw output: OpenCV's ONNX importer (an engine independent of PyTorch) runs
   the file on the given photos, letterboxed like the library; its rows must
   match PyTorch's (boxes within --tol px, confidences within 1e-4). OpenCV's
   importer cannot read the edge refiner's nodes nor --late-norm's, so such a
   file (--refine, --late-norm) is checked through the probe only, which is
   then required.
3. With --probe: the C++ library's optisal-probe runs the file on the photos;
   its surviving boxes must equal those of the Python copy of the library's
   decoding applied to PyTorch's output (integer boxes within 1 px).

  /usr/bin/python3 -m optisal_train.detector.check_export --ckpt RUN/best.pt \
      --onnx models/frame.onnx [--probe BUILD/optisal-probe] IMAGE...
Exits non-zero on any mismatch.
"""
import argparse
import os
import sys

import cv2
import numpy as np
import onnx
import torch

from .. import probe as optisal_probe
from .common import letterbox_bgr
from .export import add_export_options, check_export_options, wrapper_of
from .libpost import library_detect
from .model import LensNet


def check_contract(path):
    m = onnx.load(path)
    errs = []
    ins = [i for i in m.graph.input if i.name not in {t.name for t in m.graph.initializer}]
    if [i.name for i in ins] != ["images"]:
        errs.append("inputs %s" % [i.name for i in ins])
    else:
        t = ins[0].type.tensor_type
        if t.elem_type != onnx.TensorProto.FLOAT or [d.dim_value for d in t.shape.dim] != [1, 3, 640, 640]:
            errs.append("input type/shape %s %s" % (t.elem_type, [d.dim_value for d in t.shape.dim]))
    outs = m.graph.output
    if [o.name for o in outs] != ["output0"]:
        errs.append("outputs %s" % [o.name for o in outs])
    else:
        t = outs[0].type.tensor_type
        dims = [d.dim_value for d in t.shape.dim]
        if t.elem_type != onnx.TensorProto.FLOAT or len(dims) != 3 or dims[0] != 1 or dims[2] != 6:
            errs.append("output type/shape %s %s" % (t.elem_type, dims))
    if m.opset_import[0].version != 17:
        errs.append("opset %d" % m.opset_import[0].version)
    return errs


def torch_rows(wrap, lb):
    x = torch.from_numpy(lb).permute(2, 0, 1)[None].float() / 255.0
    with torch.no_grad():
        return wrap(x)[0].numpy()


def cv_rows(net, lb):
    blob = (lb.astype(np.float32) / 255.0).transpose(2, 0, 1)[None].copy()
    net.setInput(blob, "images")
    return net.forward("output0")[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ckpt", required=True)
    ap.add_argument("--onnx", required=True)
    ap.add_argument("--probe")
    ap.add_argument("--tol", type=float, default=0.02)
    add_export_options(ap)   # as the file was exported
    ap.add_argument("images", nargs="+")
    a = ap.parse_args()
    check_export_options(ap, a)
    if (a.refine or a.late_norm) and not a.probe:
        ap.error("a file with an edge refiner or --late-norm is checked through --probe")

    bad = check_contract(a.onnx)
    for e in bad:
        print("CONTRACT", e)
    net = LensNet()
    net.load_state_dict(torch.load(a.ckpt, map_location="cpu")["model"])
    wrap = wrapper_of(net, a)
    cvnet = None if a.refine or a.late_norm else cv2.dnn.readNetFromONNX(a.onnx)

    probe = optisal_probe.detect(a.probe, a.onnx, a.images) if a.probe else {}

    for path in a.images:
        img = cv2.imread(path, cv2.IMREAD_COLOR)
        lb, _ = letterbox_bgr(img)
        tr = torch_rows(wrap, lb)
        if not (np.all(tr[:, 5] == 0) and tr[:, 4].min() >= 0 and tr[:, 4].max() <= 1):
            bad.append("%s: class/confidence columns out of contract" % path)
        msg = "%s: rows %d" % (os.path.basename(path), len(tr))
        if cvnet is not None:
            cr = cv_rows(cvnet, lb)
            db = float(np.abs(tr[:, :4] - cr[:, :4]).max())
            dc = float(np.abs(tr[:, 4] - cr[:, 4]).max())
            msg += ", max |box diff| %.5f px, max |conf diff| %.6f" % (db, dc)
            if db > a.tol or dc > 1e-4:
                bad.append(msg)
        dets = library_detect(tr, img.shape[1], img.shape[0])
        if a.probe:
            pr = probe.get(path)
            if pr is None:
                bad.append("%s: no probe output" % path)
            else:
                pb = [d["box"] for d in pr["detections"]]
                pc = [d["confidence"] for d in pr["detections"]]
                ok = len(pb) == len(dets) and all(
                    max(abs(u - v) for u, v in zip(p, d[0])) <= 1 and abs(c - d[1]) <= 1e-3
                    for p, c, d in zip(pb, pc, dets))
                msg += "; probe %d boxes, python %d boxes" % (len(pb), len(dets))
                if not ok:
                    msg += " MISMATCH %s vs %s" % (list(zip(pb, pc)), dets)
                    bad.append(msg)
        print(msg)
    if bad:
        print("FAILED:")
        for b in bad:
            print("  " + b)
        sys.exit(1)
    print("export check passed on %d images" % len(a.images))


if __name__ == "__main__":
    main()
