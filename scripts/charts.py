#!/usr/bin/env python3
"""Draws the benchmark charts from the figures scripts/bench.sh printed.

Usage: charts.py FIGURES.md OUT_DIR

Reads the markdown tables of one run and writes throughput.png,
latency.png, network.png and end_to_end.png into OUT_DIR. Each chart names
the machine, the date of the run and the command that made it. A table the
run did not print (no nats-server, no ZeroMQ) leaves its chart out.
"""

import os
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter  # noqa: E402


def tables(text):
    """{heading: [[cell, ...], ...]} for every '## heading' and the table under it."""
    found = {}
    heading = None
    for line in text.splitlines():
        if line.startswith("## "):
            heading = line[3:].strip()
            found[heading] = []
        elif heading and line.startswith("|") and not re.match(r"^\|[-:| ]+\|$", line):
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            found[heading].append(cells)
    return found


def table(found, prefix):
    for heading, rows in found.items():
        if heading.startswith(prefix):
            return heading, rows[1:]  # without the header row
    return None, None


def number(cell):
    return float(cell.replace(",", "").split()[0])


def machine():
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} cores of {model}"


def finish(figure, axes, title, run, path):
    if axes.get_yscale() == "linear":
        axes.yaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:,.0f}"))
    axes.set_title(title, fontsize=11)
    figure.text(0.01, 0.01, f"{run}; {machine()}; made by scripts/bench.sh", fontsize=7,
                color="dimgray")
    figure.tight_layout(rect=(0, 0.04, 1, 1))
    figure.savefig(path, dpi=110)
    plt.close(figure)


def bars(axes, names, values, unit):
    drawn = axes.bar(names, values, color=["tab:blue"] + ["tab:gray"] * (len(names) - 1))
    axes.bar_label(drawn, labels=[f"{value:,.0f}" for value in values], fontsize=8)
    axes.set_ylabel(unit)


def throughput_chart(found, run, out):
    heading, rows = table(found, "One-way throughput")
    if not rows:
        return
    figure, axes = plt.subplots(figsize=(8, 4.5))
    bars(axes, [row[0] for row in rows], [number(row[1]) for row in rows],
         "streams per second (more is better)")
    finish(figure, axes, heading, run, os.path.join(out, "throughput.png"))


def latency_chart(found, run, out):
    heading, rows = table(found, "Round-trip distribution")
    if not rows:
        return
    figure, axes = plt.subplots(figsize=(8, 4.5))
    marks = ["p50", "p90", "p99", "p99.9"]
    for row in rows:
        axes.plot(marks, [number(cell) for cell in row[1:5]], marker="o", label=row[0])
    axes.set_yscale("log")
    axes.set_ylabel("round trip, microseconds (log scale; less is better)")
    axes.set_xlabel("percentile")
    axes.legend()
    finish(figure, axes, heading, run, os.path.join(out, "latency.png"))


def paired_chart(found, run, path, title, unit, pairs, legends):
    """Two bars a group: for each (heading prefix, group label) in pairs, the
    first two rows of that table; groups whose table is missing are left out."""
    groups = []
    for prefix, label in pairs:
        _, rows = table(found, prefix)
        if rows:
            groups.append((label, number(rows[0][1]), number(rows[1][1])))
    if not groups:
        return
    figure, axes = plt.subplots(figsize=(8, 4.5))
    width = 0.38
    places = range(len(groups))
    for side, (legend, color) in enumerate(zip(legends, ("tab:blue", "tab:gray"))):
        offset = (side - 0.5) * width
        drawn = axes.bar([p + offset for p in places], [g[1 + side] for g in groups], width,
                         label=legend, color=color)
        axes.bar_label(drawn, labels=[f"{bar.get_height():,.0f}" for bar in drawn], fontsize=8)
    axes.set_xticks(list(places), [g[0] for g in groups])
    axes.set_ylabel(unit)
    axes.legend(fontsize=8)
    finish(figure, axes, title, run, path)


def network_chart(found, run, out):
    paired_chart(found, run, os.path.join(out, "network.png"),
                 "Network channel against plain libnats, loopback, file storage",
                 "streams per second, one way (more is better)",
                 (("Network channel on one node", "one node, R1"),
                  ("Network channel on a three-node", "three nodes, R3")),
                 ("sendStream -> nats:// channel -> getStream",
                  "plain libnats (async publish with ids, pull 512, ack)"))


def end_to_end_chart(found, run, out):
    paired_chart(found, run, os.path.join(out, "end_to_end.png"),
                 "End to end, the programs against the reader's output limit",
                 "streams per second, output to /dev/null (more is better)",
                 (("End to end, ", "shared memory"),
                  ("End to end over the network channel", "network (nats://)")),
                 ("sender -> channel -> reader", "the reader's output alone (the limit)"))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: charts.py FIGURES.md OUT_DIR")
    with open(sys.argv[1]) as figures:
        text = figures.read()
    first = text.splitlines()[0] if text else ""
    run = first.lstrip("# ").strip() or "Telvane benchmarks"
    found = tables(text)
    os.makedirs(sys.argv[2], exist_ok=True)
    for chart in (throughput_chart, latency_chart, network_chart, end_to_end_chart):
        chart(found, run, sys.argv[2])


if __name__ == "__main__":
    main()
