#!/usr/bin/env python3
"""The recorder against the reader program on shared memory: each drains the
same 100,000 waiting ten-value streams, timed until none waits for it
(telvane.info, looked at every 10 ms); rounds interleaved, medians. Also the
recording's bytes per stream against the raw values' 80.

    PYTHONPATH=build/python /usr/bin/python3 bench/record_bench.py build
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import telvane

STREAMS = 100_000


def fill(channel, reader):
    with telvane.Reader(channel, name=reader):
        pass  # registered: the streams wait for it
    values = np.arange(10, dtype=np.float64)
    with telvane.Sender(channel) as sender:
        for i in range(STREAMS):
            sender.send(i, values, text="today", value=0.1)


def drain(channel, command):
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env={**os.environ, "TELVANE_CHANNEL": channel})
    while telvane.info(channel)["readers"][0]["behind"] > 0:
        time.sleep(0.01)
    took = time.monotonic() - start
    process.send_signal(signal.SIGINT)
    process.wait(timeout=30)
    return STREAMS / took


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    tool = os.path.join(build, "telvane", "telvane-channel")
    reader = os.path.join(build, "reader", "reader")
    rates = {"recorder": [], "reader program": []}
    sizes = []
    with tempfile.TemporaryDirectory() as folder:
        for round_ in range(5):
            channel = os.path.join(folder, f"rec{round_}")
            path = os.path.join(folder, f"rec{round_}.h5")
            fill(channel, "recorder")
            rates["recorder"].append(drain(channel, [tool, "record", channel, path]))
            sizes.append(os.path.getsize(path) / STREAMS)
            channel = os.path.join(folder, f"read{round_}")
            fill(channel, "")
            rates["reader program"].append(drain(channel, [reader]))
    for name, got in rates.items():
        print(f"{name}: median {statistics.median(got):,.0f} streams/s of {[round(r) for r in got]}")
    print(f"recording: {statistics.median(sizes):.1f} bytes a stream (raw values: 80)")


if __name__ == "__main__":
    main()
