"""Export a checkpoint to ONNX (opset 17): input "images" [1, 3, 640, 640]
float32 RGB 0..1, output "output0" [1, 6400, 6] float32 rows of
(x1, y1, x2, y2, confidence, class 0) in input pixels, one row per cell. With
--refine the edges of --rows rows (64; the confidence peaks first) are moved
by the edge refiner of train_refine.py. With --floor T the confidence comes out
moved so that the network's T is 0.4, the library's cut. With --crop only the
refined rows over that cut are refined, on features computed around them alone
(the same boxes for those rows, a refiner's cost that follows the lenses' size).
With --late-norm the softmax over each edge's distance bins is normalised after
the sums (the same boxes, faster in ONNX Runtime). With --partner P a refined row the network scores in
(P, --floor] comes out over the cut too when it can be the second lens of a
frame whose only sure lens is one other row (model.lifted_partners). With
--upright GATE every row's confidence comes out 0 when the gate of upright.py
finds the picture upside down (its backbone needs the training environment's timm).

  /usr/bin/python3 -m optisal_train.detector.export --ckpt RUN/best.pt --out models/frame.onnx [--fuse] \
      [--refine REFINE_RUN/best.pt [--crop] [--partner 0.3]] [--floor 0.6] [--late-norm] [--upright GATE_RUN/gate.pt]
"""
import argparse
import os

import onnx
import torch

from .model import ExportWrapper, LensNet, load_refiner


def export(net, path, fuse=False, refiner=None, rows=64, floor=0.4, crop=False, late_norm=False, partner=None,
           gate=None):
    """Write the ONNX file of net (with the options of ExportWrapper) to path; returns the model."""
    wrap = ExportWrapper(net.eval(), fuse=fuse, refiner=refiner, topk=rows, floor=floor, crop=crop, partner=partner,
                         late_norm=late_norm, gate=gate).eval()
    x = torch.zeros(1, 3, 640, 640)
    torch.onnx.export(wrap, x, path, opset_version=17, input_names=["images"], output_names=["output0"],
                      do_constant_folding=True)
    m = onnx.load(path)
    _inline_identities(m)
    onnx.checker.check_model(m)
    onnx.save(m, path)
    return m


def _inline_identities(m):
    """The exporter shares equal weight tensors through Identity nodes; give
    each its own initializer so that every ONNX importer reads the graph."""
    inits = {t.name: t for t in m.graph.initializer}
    keep = []
    for n in m.graph.node:
        if n.op_type == "Identity" and n.input[0] in inits:
            t = onnx.TensorProto()
            t.CopyFrom(inits[n.input[0]])
            t.name = n.output[0]
            m.graph.initializer.append(t)
        else:
            keep.append(n)
    del m.graph.node[:]
    m.graph.node.extend(keep)


def add_export_options(ap):
    """The options that shape the exported graph (export.py writes a file with
    them, check_export.py rebuilds the graph a file was written with)."""
    ap.add_argument("--fuse", type=int, nargs="?", const=3, default=0, metavar="K",
                    help="average each box with its K x K neighbours' boxes (K odd, 3 when left out)")
    ap.add_argument("--refine", help="checkpoint of an edge refiner (train_refine.py) to apply to the boxes")
    ap.add_argument("--rows", type=int, default=64, help="with --refine: how many rows are refined")
    ap.add_argument("--floor", type=float, default=0.4,
                    help="the network's confidence that the file gives as 0.4, the library's cut: rows "
                         "under it are dropped by the library [0.4: the confidence as it is]")
    ap.add_argument("--crop", action="store_true",
                    help="with --refine: refine only the rows over the library's cut, on features computed "
                         "around them alone (the same boxes for those rows, faster)")
    ap.add_argument("--late-norm", action="store_true",
                    help="the box edges' softmax normalised after the sums over the bins (the same boxes; "
                         "faster in ONNX Runtime, not readable by OpenCV's importer)")
    ap.add_argument("--partner", type=float, metavar="P",
                    help="with --refine: a row the network scores over P (below --floor) is kept too when it "
                         "can be the second lens of a frame whose only sure lens is one other row")
    ap.add_argument("--upright", metavar="GATE",
                    help="the upright gate (upright.py's gate.pt): no row passes when it finds the picture upside down")


def check_export_options(ap, a):
    """ap.error() on export options that do not go together."""
    if a.partner is not None and not a.refine:
        ap.error("--partner needs --refine")
    if a.partner is not None and not 0.0 < a.partner < a.floor:
        ap.error("--partner must lie between 0 and --floor")
    if a.crop and not a.refine:
        ap.error("--crop needs --refine")
    if a.rows < 1:
        ap.error("--rows must be at least 1")
    if not 0.0 < a.floor < 1.0:
        ap.error("--floor must lie between 0 and 1")


def wrapper_of(net, a):
    """The ExportWrapper of net for the export options a."""
    return ExportWrapper(net.eval(), fuse=a.fuse, refiner=load_refiner(a.refine), topk=a.rows, floor=a.floor,
                         crop=a.crop, late_norm=a.late_norm, partner=a.partner, gate=load_gate(a.upright)).eval()


def load_gate(path):
    """The upright gate saved at path, or None for no path."""
    if not path:
        return None
    from .upright import load_gate as load
    return load(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ckpt", required=True)
    ap.add_argument("--out", required=True)
    add_export_options(ap)
    a = ap.parse_args()
    check_export_options(ap, a)
    net = LensNet()
    net.load_state_dict(torch.load(a.ckpt, map_location="cpu")["model"])
    m = export(net, a.out, fuse=a.fuse, refiner=load_refiner(a.refine), rows=a.rows,
               floor=a.floor, crop=a.crop, late_norm=a.late_norm, partner=a.partner, gate=load_gate(a.upright))
    out = m.graph.output[0].type.tensor_type
    print("wrote %s (%.2f MB), output0 %s" % (a.out, os.path.getsize(a.out) / 1e6,
                                               [d.dim_value for d in out.shape.dim]))


if __name__ == "__main__":
    main()
