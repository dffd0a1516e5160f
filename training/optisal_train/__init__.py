"""The training pipeline of KivoOptisal's two models: the composite photos they
learn from (gen, render3d), the lens-rim detector frame.onnx (detector), the
pupil locator eyeball.onnx (pupil) and the measurement of the library on
composites and photos (evaluate). Folders on disk come from paths; the
person-level split from split. training/README.md gives the order of the steps."""
