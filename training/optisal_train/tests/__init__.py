"""Tests of the modules at the top of optisal_train (paths, split, manifest, probe)."""
