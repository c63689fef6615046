"""Benchmarks of veltra_reactpy against plain Python: python -m bench (see bench/README.md)."""
