"""Tests of optisal_train.evaluate."""
