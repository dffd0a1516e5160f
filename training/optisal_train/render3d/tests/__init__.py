"""Tests of optisal_train.render3d."""
