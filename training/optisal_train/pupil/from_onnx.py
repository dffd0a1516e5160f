"""Read the weights of an EyeNet and its presence offset back out of an exported
eyeball.onnx and write them as a checkpoint, so that a shipped file can be
exported again or trained on when the training checkpoints it came from are gone.

The exporter folds each batch norm into the convolution before it; the folded
weights go into the convolution and its batch norm is left as an identity whose
shift is the folded bias (training/optisal_train/onnx_weights.py, shared with the detector's
reader). That computes the same function in eval mode, so the
checkpoint is marked "folded": train.py --init keeps such batch norms in eval
mode.

  /usr/bin/python3 -m optisal_train.pupil.from_onnx --onnx models/eyeball.onnx --out DIR
writes DIR/eyeball.pt ({"model", "widths", "presence_bias", "folded": True}).
"""
import argparse
import os
import sys

import onnx
import torch
from google.protobuf.message import DecodeError
from onnx import numpy_helper


from ..onnx_weights import load_convs
from .model import EyeNet


def read_back(path):
    """(EyeNet in eval mode, its widths, the presence offset) of the file at path."""
    m = onnx.load(path)
    inits = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
    if "presence_bias" not in inits:
        raise ValueError("%s: no presence offset; not an eyeball.onnx of this project's exporter" % path)
    # the widths at 128, 64, 32, 16 and 8 cells: the output channels of the stem and of each encoder's first conv
    convs = {n.name: inits[n.input[1]].shape[0] for n in m.graph.node if n.op_type == "Conv"}
    names = ("/net/stem/stem.0/Conv", "/net/e64/e64.0/e64.0.0/Conv", "/net/e32/e32.0/e32.0.0/Conv",
             "/net/e16/e16.0/e16.0.0/Conv", "/net/e8/e8.0/e8.0.0/Conv")
    if not all(n in convs for n in names):
        raise ValueError("%s: not the graph of an EyeNet" % path)
    widths = tuple(int(convs[n]) for n in names)
    holder = torch.nn.Module()
    holder.net = EyeNet(widths).eval()
    load_convs(m, {"net": holder}, path, inits)
    return holder.net, widths, float(inits["presence_bias"])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--onnx", required=True)
    ap.add_argument("--out", required=True, help="directory for eyeball.pt")
    a = ap.parse_args()
    try:
        net, widths, bias = read_back(a.onnx)
    except (OSError, ValueError, DecodeError) as e:
        sys.exit("from_onnx: %s" % e)
    os.makedirs(a.out, exist_ok=True)
    out = os.path.join(a.out, "eyeball.pt")
    torch.save({"model": net.state_dict(), "widths": list(widths), "presence_bias": bias, "folded": True,
                "from_onnx": os.path.abspath(a.onnx)}, out)
    print("wrote %s (widths %s, presence offset %r: export.py --bias takes it as printed)" % (out, widths, bias))


if __name__ == "__main__":
    main()
