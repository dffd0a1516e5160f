"""Pupil heat-map network: 512x512 RGB crop -> two 128x128 maps.

output1: pupil heat-map logits (the highest cell is the pupil centre).
output2: presence logits (> 0 where a visible pupil lies at that cell).

A 4x4 patch stem brings the input straight to the 128 grid; a small
encoder goes down to 8x8 for context and an additive top-down path brings
it back to 128 with skip connections at every level.
"""
import torch
import torch.nn as nn
import torch.nn.functional as F


def cbr(cin, cout, k=3, s=1, d=1):
    p = d * (k - 1) // 2
    return nn.Sequential(
        nn.Conv2d(cin, cout, k, s, p, dilation=d, bias=False),
        nn.BatchNorm2d(cout),
        nn.ReLU(inplace=True),
    )


class Res(nn.Module):
    """Two 3x3 convolutions with an identity shortcut."""

    def __init__(self, c, d=1):
        super().__init__()
        self.a = cbr(c, c, d=d)
        self.b = nn.Sequential(nn.Conv2d(c, c, 3, 1, d, dilation=d, bias=False), nn.BatchNorm2d(c))

    def forward(self, x):
        return F.relu(x + self.b(self.a(x)))


class EyeNet(nn.Module):
    def __init__(self, w=(16, 32, 48, 64, 96)):
        super().__init__()
        c128, c64, c32, c16, c8 = w
        self.stem = nn.Sequential(
            nn.Conv2d(3, c128, 4, 4, 0, bias=False), nn.BatchNorm2d(c128), nn.ReLU(inplace=True),
            cbr(c128, c128),
        )
        self.e64 = nn.Sequential(cbr(c128, c64, s=2), cbr(c64, c64))
        self.e32 = nn.Sequential(cbr(c64, c32, s=2), Res(c32))
        self.e16 = nn.Sequential(cbr(c32, c16, s=2), Res(c16), Res(c16, d=2))
        self.e8 = nn.Sequential(cbr(c16, c8, s=2), Res(c8, d=2))
        self.l16 = nn.Conv2d(c8, c16, 1)
        self.d16 = cbr(c16, c16)
        self.l32 = nn.Conv2d(c16, c32, 1)
        self.d32 = cbr(c32, c32)
        self.l64 = nn.Conv2d(c32, c64, 1)
        self.d64 = cbr(c64, c64)
        self.l128 = nn.Conv2d(c64, c128, 1)
        self.d128 = cbr(c128, c128)
        self.head = nn.Conv2d(c128, 2, 1)

    @staticmethod
    def up(x):
        return F.interpolate(x, scale_factor=2.0, mode="bilinear", align_corners=False)

    def forward(self, x):
        f128 = self.stem(x)
        f64 = self.e64(f128)
        f32 = self.e32(f64)
        f16 = self.e16(f32)
        f8 = self.e8(f16)
        y = self.d16(f16 + self.up(self.l16(f8)))
        y = self.d32(f32 + self.up(self.l32(y)))
        y = self.d64(f64 + self.up(self.l64(y)))
        y = self.d128(f128 + self.up(self.l128(y)))
        out = self.head(y)
        return out[:, 0:1], out[:, 1:2]


class ExportWrapper(nn.Module):
    """What goes into the ONNX file.

    The heat logits are shifted so that their maximum is exactly `peak`:
    argmax is unchanged, and the decoder's single-precision logistic can
    never saturate to 1.0 (which would make ties and move the peak to the
    first such cell). The presence logits get the calibrated offset.
    """

    def __init__(self, net, presence_bias=0.0, peak=2.0):
        super().__init__()
        self.net = net
        self.register_buffer("presence_bias", torch.tensor(float(presence_bias)))
        self.peak = float(peak)

    def forward(self, x):
        h, p = self.net(x)
        m = torch.amax(h, dim=(2, 3), keepdim=True)
        return h - m + self.peak, p + self.presence_bias
