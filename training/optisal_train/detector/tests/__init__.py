"""Tests of optisal_train.detector."""
