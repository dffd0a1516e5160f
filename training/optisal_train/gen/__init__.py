"""The composite photos both models learn from: annotated faces with spectacle frames drawn on them (README.md)."""
