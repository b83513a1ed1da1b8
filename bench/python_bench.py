"""Streams per second into a Python reader against the C++ reader, in the
same run: the C++ sender (python_peer send) feeds a fresh shared-memory
channel while one reader takes every stream, timed from its first stream to
its last. The Python reader takes them one at a time (iterating over the
reader) or in batches (next_batch). The three readers take turns round by
round; the figures are medians.

    scripts/python-bench.sh [--quick]

runs it on the release build (this file, run by the python3 that has the
build's package on PYTHONPATH, with the build folder as its argument).
"""

import os
import statistics
import subprocess
import sys
import tempfile

# Each size, and how many streams a round moves.
SIZES = {10: 1_000_000, 4096: 100_000}
QUICK_SIZES = {10: 20_000, 4096: 2_000}

# The Python readers as a user writes them: iterating over the reader, each
# stream's data a numpy array; or taking batches, each batch's data one
# array. Each checks the order as the C++ reader does.
PYTHON_READERS = {
    "Python": """
import sys, time, telvane
n = int(sys.argv[1])
with telvane.Reader() as reader:
    streams = iter(reader)
    next(streams)
    start = time.perf_counter()
    for i in range(1, n):
        stream = next(streams)
        if stream.id != i:
            sys.exit(f"stream {i} out of order")
        stream.data
    print(round((n - 1) / (time.perf_counter() - start)))
""",
    "Python, batches": """
import sys, time, numpy, telvane
n = int(sys.argv[1])
with telvane.Reader() as reader:
    first = len(reader.next_batch())
    taken = first
    start = time.perf_counter()
    while taken < n:
        batch = reader.next_batch()
        if not numpy.array_equal(batch.ids, numpy.arange(taken, taken + len(batch))):
            sys.exit(f"a stream after {taken} out of order")
        batch.data
        taken += len(batch)
    print(round((taken - first) / (time.perf_counter() - start)))
""",
}
READERS = ["C++", *PYTHON_READERS]


def one_round(build, reader, values, streams):
    with tempfile.TemporaryDirectory(prefix="telvane-pybench-") as folder:
        env = {**os.environ, "TELVANE_CHANNEL": os.path.join(folder, "channel")}
        peer = os.path.join(build, "bench", "python_peer")
        if reader == "C++":
            command = [peer, "read", str(streams)]
        else:
            command = [sys.executable, "-c", PYTHON_READERS[reader], str(streams)]
        taking = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, text=True)
        sending = subprocess.Popen(
            [peer, "send", str(streams), str(values)], env=env, stderr=subprocess.DEVNULL
        )
        out, _ = taking.communicate(timeout=600)
        sending.wait(timeout=60)
        if taking.returncode != 0:
            sys.exit(f"python_bench: the {reader} reader failed")
        return float(out)


def main():
    quick = "--quick" in sys.argv[1:]
    arguments = [a for a in sys.argv[1:] if a != "--quick"]
    if len(arguments) != 1:
        sys.exit("usage: python_bench.py [--quick] BUILD_DIR")
    build = arguments[0]
    rounds = 1 if quick else 11
    sizes = QUICK_SIZES if quick else SIZES
    print("## Streams per second into Python")
    print()
    print(
        f"C++ sender to one reader on a shared-memory channel, median of {rounds} rounds, "
        "the readers taking turns round by round."
    )
    print()
    print(
        "| values per stream | streams | C++ reader | Python, one at a time | / C++ "
        "| Python, batches | / C++ | rounds, one at a time / C++ | rounds, batches / C++ |"
    )
    print("|---:|---:|---:|---:|---:|---:|---:|---|---|")
    for values, streams in sizes.items():
        rates = {reader: [] for reader in READERS}
        for i in range(rounds):
            turn = i % len(READERS)
            for reader in READERS[turn:] + READERS[:turn]:
                rates[reader].append(one_round(build, reader, values, streams))
        medians = {reader: statistics.median(rates[reader]) for reader in READERS}
        cells = [f"{values:,}", f"{streams:,}", f"{medians['C++']:,.0f}"]
        for reader in PYTHON_READERS:
            cells += [f"{medians[reader]:,.0f}", f"{medians[reader] / medians['C++']:.2f}"]
        for reader in PYTHON_READERS:
            cells.append(", ".join(f"{p / c:.2f}" for p, c in zip(rates[reader], rates["C++"])))
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
