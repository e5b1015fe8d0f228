"""Kestrin's benchmarks: native and Python speed, memory, and miss ratio on real traces.

Run through ``scripts/bench``, which sets up what they need; ``python -m kestrin_bench --help``
lists the parts and options.
"""
