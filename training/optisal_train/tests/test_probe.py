"""The optisal-probe runner against a stand-in probe that answers as the real one does."""
import stat
import sys

import pytest

from optisal_train import probe

FAKE = '''#!%s
import json, sys
command, model, args = sys.argv[1], sys.argv[3], sys.argv[4:]
if model == "broken.onnx":
    sys.exit("cannot read the model")
if command == "detect":
    print("detecting %%d photos" %% len(args))           # the probe's other output
    for image in args:
        print(json.dumps({"image": image, "detections": [{"box": [1, 2, 3, 4], "confidence": 0.9}],
                          "pair": None, "call": open(sys.argv[0] + ".calls", "a").write("x")}))
else:
    lines = [l.split() for l in sys.stdin.read().splitlines()]
    if model == "shuffled.onnx":
        lines = lines[::-1]
    for image, *box in lines:
        print(json.dumps({"box": [int(v) for v in box], "ok": True, "x": 1.5, "y": 2.5, "score": 0.7, "square": [0, 0, 9]}))
'''


@pytest.fixture
def fake(tmp_path):
    path = tmp_path / "optisal-probe"
    path.write_text(FAKE % sys.executable)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def test_detect_reads_every_photo_in_chunks(fake):
    images = ["p%03d.jpg" % i for i in range(7)]
    got = probe.detect(fake, "frame.onnx", images, chunk=3)
    assert sorted(got) == images and got["p004.jpg"]["detections"][0]["box"] == [1, 2, 3, 4]
    assert len(open(fake + ".calls").read()) == 7


def test_locate_keeps_the_order_of_the_cases(fake):
    cases = [dict(image="a.jpg", box=[1, 2, 30, 20]), dict(image="b.jpg", box=[5, 6, 40, 25])]
    assert [o["box"] for o in probe.locate(fake, "eyeball.onnx", cases)] == [c["box"] for c in cases]
    with pytest.raises(RuntimeError, match="out of order"):
        probe.locate(fake, "shuffled.onnx", cases)


def test_a_failing_probe_says_why(fake):
    with pytest.raises(RuntimeError, match="cannot read the model"):
        probe.detect(fake, "broken.onnx", ["a.jpg"])
