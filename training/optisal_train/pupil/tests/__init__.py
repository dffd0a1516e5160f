"""Tests of optisal_train.pupil."""
