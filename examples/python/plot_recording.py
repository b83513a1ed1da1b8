#!/usr/bin/env python3
"""Plots a recorded channel against time: each stream's first value (or its
value, for streams without values) at the time it was sent.

    telvane-channel record lab1 run.h5          # Ctrl-C when done
    /usr/bin/python3 examples/python/plot_recording.py run.h5 [plot.png]

Reads the file with h5py and numpy alone (README "Recording and replay");
shows the plot, or writes it to the PNG given.
"""
import sys

import h5py
import numpy as np


def first_values(group, n):
    """Each of the first n streams' first value, or its value when it has none."""
    counts = group["count"][:n]
    starts = np.concatenate([[0], np.cumsum(counts)])[:-1]
    values = group["values"][:]
    firsts = group["value"][:n].copy()
    has = counts > 0
    firsts[has] = values[starts[has]]
    return firsts


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    with h5py.File(sys.argv[1], "r", swmr=True) as recording:
        name, group = next(iter(recording.items()))
        # A killed recorder may leave the other columns longer: the file
        # holds the streams `sequence` counts.
        n = len(group["sequence"])
        times = group["time"][:n]
        known = times != np.iinfo(np.int64).min
        seconds = (times[known] - times[known][0]) / 1e9 if known.any() else times[known]
        firsts = first_values(group, n)[known]
        address = group.attrs.get("address", name)
    import matplotlib

    if len(sys.argv) == 3:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots()
    axes.plot(seconds, firsts, ".", markersize=2)
    axes.set_xlabel("seconds since the first stream")
    axes.set_ylabel("first value")
    axes.set_title(address.decode() if isinstance(address, bytes) else address)
    if len(sys.argv) == 3:
        figure.savefig(sys.argv[2])
    else:
        plt.show()
    return 0


if __name__ == "__main__":
    sys.exit(main())
