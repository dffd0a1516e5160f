"""Front-view sprites of the 3D frame models, rendered for the composite generator (README.md)."""
