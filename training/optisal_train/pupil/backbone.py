"""The pupil network on an ImageNet-pretrained backbone: timm's feature extractor
(strides 4, 8, 16 and 32 of the 512 input) with an additive top-down path back to
the 128 grid, one 1 x 1 head for both maps, as EyeNet's. The input is what the
locator feeds (RGB normalised with the ImageNet mean and deviation), which is what
the backbone was trained on.

Checkpoints carry "arch" (absent: EyeNet of "widths"; else a timm model name) and
make_net() builds the network a checkpoint was written from."""
import torch.nn as nn

from .model import EyeNet, cbr

HUB_IDS = {
    "mobilenetv3_small_100": "timm/mobilenetv3_small_100.lamb_in1k",
    "mobilenetv4_conv_small": "timm/mobilenetv4_conv_small.e2400_r224_in1k",
    "mobilenetv3_large_100": "timm/mobilenetv3_large_100.ra_in1k",
}


class BackboneEyeNet(nn.Module):
    def __init__(self, arch, width=32, pretrained=False):
        super().__init__()
        import timm  # training only

        if arch not in HUB_IDS:
            raise ValueError("unknown backbone %r (known: %s)" % (arch, ", ".join(sorted(HUB_IDS))))
        self.arch = arch
        name = "hf-hub:" + HUB_IDS[arch] if pretrained else arch
        self.body = timm.create_model(name, features_only=True, out_indices=(1, 2, 3, 4), pretrained=pretrained)
        c4, c8, c16, c32 = self.body.feature_info.channels()
        self.l32 = nn.Conv2d(c32, c16, 1)
        self.d16 = cbr(c16, c16)
        self.l16 = nn.Conv2d(c16, c8, 1)
        self.d8 = cbr(c8, c8)
        self.l8 = nn.Conv2d(c8, c4, 1)
        self.d4 = cbr(c4, width)
        self.head = nn.Conv2d(width, 2, 1)

    up = staticmethod(EyeNet.up)

    def forward(self, x):
        f4, f8, f16, f32 = self.body(x)
        y = self.d16(f16 + self.up(self.l32(f32)))
        y = self.d8(f8 + self.up(self.l16(y)))
        y = self.d4(f4 + self.up(self.l8(y)))
        out = self.head(y)
        return out[:, 0:1], out[:, 1:2]


def make_net(arch=None, widths=None, pretrained=False):
    if arch in (None, "eyenet"):
        return EyeNet(tuple(widths)) if widths is not None else EyeNet()
    return BackboneEyeNet(arch, pretrained=pretrained)


def net_of(ck):
    net = make_net(ck.get("arch"), ck.get("widths"))
    net.load_state_dict(ck["model"])
    return net
