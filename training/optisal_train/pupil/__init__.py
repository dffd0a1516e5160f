"""The pupil locator eyeball.onnx: its network, training data, training, export and checks."""
