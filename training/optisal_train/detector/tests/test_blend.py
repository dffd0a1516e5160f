"""Blending two detector checkpoints weight by weight."""
import pytest
import torch

from optisal_train.detector import blend
from optisal_train.detector.model import LensNet


def _ckpt(path, seed, folded):
    torch.manual_seed(seed)
    net = LensNet()
    for p in net.parameters():
        torch.nn.init.normal_(p, std=0.1)
    torch.save({"model": net.state_dict(), "folded": folded}, path)
    return net.state_dict()


def test_blend_mixes_weights_and_keeps_the_batch_norm_kind(tmp_path):
    a = _ckpt(tmp_path / "a.pt", 1, True)
    b = _ckpt(tmp_path / "b.pt", 2, True)
    out = tmp_path / "m.pt"
    blend.main(["--a", str(tmp_path / "a.pt"), "--b", str(tmp_path / "b.pt"), "--alpha", "0.7", "--out", str(out)])
    m = torch.load(out)
    assert m["folded"] is True and m["blend"]["alpha"] == 0.7
    for k, v in a.items():
        if v.is_floating_point():
            assert torch.allclose(m["model"][k], 0.3 * v + 0.7 * b[k])
        else:
            assert torch.equal(m["model"][k], b[k])
    LensNet().load_state_dict(m["model"])          # loads as the trainer and exporter do
    _ckpt(tmp_path / "c.pt", 3, False)
    with pytest.raises(SystemExit):
        blend.main(["--a", str(tmp_path / "a.pt"), "--b", str(tmp_path / "c.pt"), "--alpha", "0.5",
                    "--out", str(tmp_path / "x.pt")])
