"""Measurements of the library (optisal-measure, optisal-probe) on composite sets and photos."""
