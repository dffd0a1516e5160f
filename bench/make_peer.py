#!/usr/bin/env -S /usr/bin/python3
"""Writes the two reference models the benchmarks compare the library against.

    /usr/bin/python3 bench/make_peer.py OUTDIR

  peer_yolov8n.onnx  a YOLOv8n-sized detector (width 0.25, depth 0.33, C2f blocks, SPPF,
                     PAN neck, decoupled anchor-free head with DFL, 80 classes), written
                     here from the architecture's published description, random weights
                     (speed does not depend on them). Input "images" [1, 3, 640, 640],
                     output "output0" [1, 84, 8400], opset 17. About 3.2 M parameters and
                     8.7 GFLOPs; the numbers are printed and checked.
  matmul2048.onnx    one MatMul of two 2048 x 2048 float inputs: the machine's peak
                     multiply rate through the runtime (2 * 2048^3 floating-point
                     operations per run). Inputs "a" and "b", output "c".
"""
import os
import sys

import numpy as np
import onnx
import torch
import torch.nn as nn
from onnx import TensorProto, helper

OPSET = 17


def make_divisible(x, d=8):
    return int(np.ceil(x / d) * d)


class Conv(nn.Module):
    """Convolution, batch norm, SiLU."""

    def __init__(self, c1, c2, k=1, s=1):
        super().__init__()
        self.conv = nn.Conv2d(c1, c2, k, s, k // 2, bias=False)
        self.bn = nn.BatchNorm2d(c2, eps=1e-3, momentum=0.03)
        self.act = nn.SiLU()

    def forward(self, x):
        return self.act(self.bn(self.conv(x)))


class Bottleneck(nn.Module):
    def __init__(self, c1, c2, shortcut=True, e=1.0):
        super().__init__()
        c_ = int(c2 * e)
        self.cv1 = Conv(c1, c_, 3)
        self.cv2 = Conv(c_, c2, 3)
        self.add = shortcut and c1 == c2

    def forward(self, x):
        y = self.cv2(self.cv1(x))
        return x + y if self.add else y


class C2f(nn.Module):
    """Split the 1x1 projection in two halves, chain n bottlenecks on the second half,
    concatenate every intermediate and project."""

    def __init__(self, c1, c2, n=1, shortcut=False, e=0.5):
        super().__init__()
        self.c = int(c2 * e)
        self.cv1 = Conv(c1, 2 * self.c, 1)
        self.cv2 = Conv((2 + n) * self.c, c2, 1)
        self.m = nn.ModuleList(Bottleneck(self.c, self.c, shortcut, e=1.0) for _ in range(n))

    def forward(self, x):
        y = list(self.cv1(x).chunk(2, 1))
        for m in self.m:
            y.append(m(y[-1]))
        return self.cv2(torch.cat(y, 1))


class SPPF(nn.Module):
    def __init__(self, c1, c2, k=5):
        super().__init__()
        c_ = c1 // 2
        self.cv1 = Conv(c1, c_, 1)
        self.cv2 = Conv(c_ * 4, c2, 1)
        self.m = nn.MaxPool2d(k, 1, k // 2)

    def forward(self, x):
        y = [self.cv1(x)]
        for _ in range(3):
            y.append(self.m(y[-1]))
        return self.cv2(torch.cat(y, 1))


class DFL(nn.Module):
    """Expected distance over reg_max bins, as a fixed 1x1 convolution."""

    def __init__(self, c1=16):
        super().__init__()
        self.conv = nn.Conv2d(c1, 1, 1, bias=False).requires_grad_(False)
        self.conv.weight.data[:] = torch.arange(c1, dtype=torch.float).view(1, c1, 1, 1)
        self.c1 = c1

    def forward(self, x):
        b, _, a = x.shape
        return self.conv(x.view(b, 4, self.c1, a).transpose(2, 1).softmax(1)).view(b, 4, a)


class Detect(nn.Module):
    """Decoupled anchor-free head: a box branch (4 x reg_max DFL logits) and a class
    branch per level, decoded to centre-size boxes in input pixels and class scores."""

    def __init__(self, nc, ch, strides=(8, 16, 32)):
        super().__init__()
        self.nc, self.reg_max = nc, 16
        self.strides = strides
        c2 = max(16, ch[0] // 4, self.reg_max * 4)
        c3 = max(ch[0], min(nc, 100))
        self.cv2 = nn.ModuleList(nn.Sequential(Conv(x, c2, 3), Conv(c2, c2, 3), nn.Conv2d(c2, 4 * self.reg_max, 1)) for x in ch)
        self.cv3 = nn.ModuleList(nn.Sequential(Conv(x, c3, 3), Conv(c3, c3, 3), nn.Conv2d(c3, nc, 1)) for x in ch)
        self.dfl = DFL(self.reg_max)

    def forward(self, xs):
        b = xs[0].shape[0]
        outs, anchors, strides = [], [], []
        for i, x in enumerate(xs):
            h, w = x.shape[2:]
            outs.append(torch.cat([self.cv2[i](x), self.cv3[i](x)], 1).view(b, 4 * self.reg_max + self.nc, -1))
            sy, sx = torch.meshgrid(torch.arange(h, dtype=torch.float) + 0.5, torch.arange(w, dtype=torch.float) + 0.5,
                                    indexing="ij")
            anchors.append(torch.stack([sx, sy], 0).view(2, -1))
            strides.append(torch.full((1, h * w), float(self.strides[i])))
        y = torch.cat(outs, 2)
        anchor = torch.cat(anchors, 1).unsqueeze(0)
        stride = torch.cat(strides, 1).unsqueeze(0)
        box, cls = y.split((4 * self.reg_max, self.nc), 1)
        lt, rb = self.dfl(box).chunk(2, 1)
        x1y1, x2y2 = anchor - lt, anchor + rb
        xywh = torch.cat([(x1y1 + x2y2) / 2, x2y2 - x1y1], 1) * stride
        return torch.cat([xywh, cls.sigmoid()], 1)


class YoloV8(nn.Module):
    def __init__(self, width=0.25, depth=0.33, nc=80, max_channels=1024):
        super().__init__()
        ch = lambda c: make_divisible(min(c, max_channels) * width, 8)
        n = lambda k: max(round(k * depth), 1)
        self.b0 = Conv(3, ch(64), 3, 2)                          # P1/2
        self.b1 = Conv(ch(64), ch(128), 3, 2)                    # P2/4
        self.b2 = C2f(ch(128), ch(128), n(3), True)
        self.b3 = Conv(ch(128), ch(256), 3, 2)                   # P3/8
        self.b4 = C2f(ch(256), ch(256), n(6), True)
        self.b5 = Conv(ch(256), ch(512), 3, 2)                   # P4/16
        self.b6 = C2f(ch(512), ch(512), n(6), True)
        self.b7 = Conv(ch(512), ch(1024), 3, 2)                  # P5/32
        self.b8 = C2f(ch(1024), ch(1024), n(3), True)
        self.b9 = SPPF(ch(1024), ch(1024), 5)
        self.up = nn.Upsample(scale_factor=2, mode="nearest")
        self.h12 = C2f(ch(1024) + ch(512), ch(512), n(3))         # top-down
        self.h15 = C2f(ch(512) + ch(256), ch(256), n(3))          # P3 out
        self.h16 = Conv(ch(256), ch(256), 3, 2)                   # bottom-up
        self.h18 = C2f(ch(256) + ch(512), ch(512), n(3))          # P4 out
        self.h19 = Conv(ch(512), ch(512), 3, 2)
        self.h21 = C2f(ch(512) + ch(1024), ch(1024), n(3))        # P5 out
        self.detect = Detect(nc, (ch(256), ch(512), ch(1024)))

    def forward(self, x):
        x = self.b2(self.b1(self.b0(x)))
        p3 = self.b4(self.b3(x))
        p4 = self.b6(self.b5(p3))
        p5 = self.b9(self.b8(self.b7(p4)))
        t4 = self.h12(torch.cat([self.up(p5), p4], 1))
        o3 = self.h15(torch.cat([self.up(t4), p3], 1))
        o4 = self.h18(torch.cat([self.h16(o3), t4], 1))
        o5 = self.h21(torch.cat([self.h19(o4), p5], 1))
        return self.detect([o3, o4, o5])


def conv_flops(net, size=640):
    """2 x multiply-accumulates of every convolution in one forward pass."""
    macs = [0]

    def hook(m, inp, out):
        macs[0] += out.numel() * m.kernel_size[0] * m.kernel_size[1] * (m.in_channels // m.groups)

    hs = [m.register_forward_hook(hook) for m in net.modules() if isinstance(m, nn.Conv2d)]
    with torch.no_grad():
        net(torch.zeros(1, 3, size, size))
    for h in hs:
        h.remove()
    return 2 * macs[0]


def write_peer(path):
    torch.manual_seed(0)
    net = YoloV8().eval()
    # Batch norm with non-trivial statistics, as in a trained network (nothing is folded
    # away that a trained one would keep).
    for m in net.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.running_mean.uniform_(-0.1, 0.1)
            m.running_var.uniform_(0.5, 1.5)
    params = sum(p.numel() for p in net.parameters())
    flops = conv_flops(net)
    x = torch.zeros(1, 3, 640, 640)
    with torch.no_grad():
        out = net(x)
    assert tuple(out.shape) == (1, 84, 8400), out.shape
    # The published model: 3.2 M parameters (3,157,200 with an 80-class head), 8.7 GFLOPs.
    assert 3.0e6 < params < 3.3e6, params
    assert 8.0e9 < flops < 9.4e9, flops
    torch.onnx.export(net, x, path, opset_version=OPSET, input_names=["images"], output_names=["output0"],
                      do_constant_folding=True)
    onnx.checker.check_model(onnx.load(path))
    print("wrote %s: %.3f M parameters, %.2f GFLOPs at 640 (convolutions), %.1f MB"
          % (path, params / 1e6, flops / 1e9, os.path.getsize(path) / 1e6))


def write_matmul(path, n=2048):
    a = helper.make_tensor_value_info("a", TensorProto.FLOAT, [n, n])
    b = helper.make_tensor_value_info("b", TensorProto.FLOAT, [n, n])
    c = helper.make_tensor_value_info("c", TensorProto.FLOAT, [n, n])
    graph = helper.make_graph([helper.make_node("MatMul", ["a", "b"], ["c"])], "matmul%d" % n, [a, b], [c])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="optisal-bench")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)
    print("wrote %s: %d^3 MatMul, %.2f GFLOP per run" % (path, n, 2.0 * n ** 3 / 1e9))


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith("-"):
        # no options: "--help" is no folder to write into
        print(__doc__)
        sys.exit(0 if sys.argv[1:] in (["-h"], ["--help"]) else 2)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    torch.set_num_threads(2)
    write_peer(os.path.join(out, "peer_yolov8n.onnx"))
    write_matmul(os.path.join(out, "matmul2048.onnx"))


if __name__ == "__main__":
    main()
