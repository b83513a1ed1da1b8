"""Streams per second into a Python reader against the C++ reader, in the
same run: the C++ sender (python_peer send) feeds a fresh shared-memory
channel while one reader takes every stream, timed from its first stream to
its last. The Python reader takes them one at a time (iterating over the
reader) or in batches (next_batch). The three readers take turns round by
round; the figures are medians.

    scripts/python-bench.sh [--quick] [--before PACKAGE_DIR]

runs it on the release build (this file, run by the python3 that has the
build's package on PYTHONPATH, with the build folder as its argument).
--before PACKAGE_DIR times the Python readers of another build's package
too (the folder holding its telvane/, such as OTHER_BUILD/python), taking
turns with this one's in the same rounds, and gives their ratio.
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


def one_round(build, reader, values, streams, package):
    with tempfile.TemporaryDirectory(prefix="telvane-pybench-") as folder:
        env = {**os.environ, "TELVANE_CHANNEL": os.path.join(folder, "channel")}
        peer = os.path.join(build, "bench", "python_peer")
        if reader == "C++":
            command = [peer, "read", str(streams)]
        else:
            command = [sys.executable, "-c", PYTHON_READERS[reader.removesuffix(BEFORE)], str(streams)]
            if reader.endswith(BEFORE):
                env["PYTHONPATH"] = package
        taking = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, text=True)
        sending = subprocess.Popen(
            [peer, "send", str(streams), str(values)], env=env, stderr=subprocess.DEVNULL
        )
        out, _ = taking.communicate(timeout=600)
        sending.wait(timeout=60)
        if taking.returncode != 0:
            sys.exit(f"python_bench: the {reader} reader failed")
        return float(out)


BEFORE = ", before"


def main():
    quick = "--quick" in sys.argv[1:]
    arguments = [a for a in sys.argv[1:] if a != "--quick"]
    before = None
    if "--before" in arguments:
        at = arguments.index("--before")
        before = arguments[at + 1] if at + 1 < len(arguments) else None
        del arguments[at : at + 2]
    if len(arguments) != 1 or ("--before" in sys.argv and not before):
        sys.exit("usage: python_bench.py [--quick] [--before PACKAGE_DIR] BUILD_DIR")
    build = arguments[0]
    python_readers = list(PYTHON_READERS)
    if before:
        python_readers += [reader + BEFORE for reader in PYTHON_READERS]
    readers = ["C++", *python_readers]
    rounds = 1 if quick else 11
    sizes = QUICK_SIZES if quick else SIZES
    print("## Streams per second into Python")
    print()
    print(
        f"C++ sender to one reader on a shared-memory channel, median of {rounds} rounds, "
        "the readers taking turns round by round."
    )
    print()
    header = ["values per stream", "streams", "C++ reader"]
    for reader in python_readers:
        header += [reader, "/ C++"]
    header += [f"rounds, {reader} / C++" for reader in python_readers]
    print("| " + " | ".join(header) + " |")
    print("|" + "---:|" * (3 + 2 * len(python_readers)) + "---|" * len(python_readers))
    for values, streams in sizes.items():
        rates = {reader: [] for reader in readers}
        for i in range(rounds):
            turn = i % len(readers)
            for reader in readers[turn:] + readers[:turn]:
                rates[reader].append(one_round(build, reader, values, streams, before))
        medians = {reader: statistics.median(rates[reader]) for reader in readers}
        cells = [f"{values:,}", f"{streams:,}", f"{medians['C++']:,.0f}"]
        for reader in python_readers:
            cells += [f"{medians[reader]:,.0f}", f"{medians[reader] / medians['C++']:.2f}"]
        for reader in python_readers:
            cells.append(", ".join(f"{p / c:.2f}" for p, c in zip(rates[reader], rates["C++"])))
        print("| " + " | ".join(cells) + " |")
        if before:
            for reader in PYTHON_READERS:
                ratios = [n / b for n, b in zip(rates[reader], rates[reader + BEFORE])]
                print(
                    f"\n{reader}, {values:,} values: this build / before, median of rounds "
                    f"{statistics.median(ratios):.3f} (rounds: "
                    + ", ".join(f"{r:.2f}" for r in ratios)
                    + ")"
                )


if __name__ == "__main__":
    main()
