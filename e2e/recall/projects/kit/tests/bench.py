"""Timings run by hand; collected for doctests, holds none."""
from kit.zones import Zone


def bench_zone():
    return Zone("UTC")
