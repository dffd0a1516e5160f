"""The lens-rim detector frame.onnx: its network, training, export and checks."""
