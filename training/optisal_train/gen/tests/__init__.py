"""Tests of optisal_train.gen."""
