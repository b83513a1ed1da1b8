#!/usr/bin/env python3
"""A live plot of a channel: the values of the latest stream, and the first
value of every stream taken, as they come.

    PYTHONPATH=build/python /usr/bin/python3 examples/python/live_plot.py lab1

and beside it, in another terminal, a sender on the same channel:

    for n in $(seq 0 2000); do echo "Send Stream $n"; sleep 0.02; done |
      TELVANE_CHANNEL='lab1?keep=none' build/sender/sender

It is a live reader: registered nowhere, it never holds the sender back,
and when it falls behind it moves on to the oldest stream the channel still
holds (the title counts what it missed). It leaves nothing behind when it
ends. A channel keeps its streams for its first keeping reader, so beside
no recorder make the channel one that keeps none, as the sender above
does with the address lab1?keep=none, or telvane-channel create lab1
--no-keeping-reader. Close the window or press Ctrl-C to stop. --seconds and --save let it run without a screen:

    MPLBACKEND=Agg PYTHONPATH=build/python /usr/bin/python3 \\
      examples/python/live_plot.py lab1 --seconds 5 --save plot.png
"""

import argparse
import collections
import time

import matplotlib
import matplotlib.pyplot as plt

import telvane

# At most this many streams are taken between two redraws, so that a busy
# channel still redraws.
MOST_PER_FRAME = 10_000
FRAME_SECONDS = 0.05


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("channel", nargs="?", help="as TELVANE_CHANNEL (default: its value)")
    parser.add_argument("--name", default="plot", help="the live reader's name, shown by info")
    parser.add_argument("--history", type=int, default=500, help="streams in the history plot")
    parser.add_argument("--seconds", type=float, help="stop after this long")
    parser.add_argument("--save", help="save the last frame to this image file")
    options = parser.parse_args()

    figure, (latest_axes, history_axes) = plt.subplots(2, 1, figsize=(8, 6), layout="constrained")
    (latest_line,) = latest_axes.plot([], [], marker=".")
    (history_line,) = history_axes.plot([], [])
    latest_axes.set_xlabel("index")
    latest_axes.set_ylabel("value")
    history_axes.set_xlabel("stream")
    history_axes.set_ylabel("first value")
    history = collections.deque(maxlen=options.history)
    taken = 0
    interactive = matplotlib.get_backend().lower() not in ("agg", "pdf", "svg", "ps", "cairo")
    if interactive:
        plt.show(block=False)
    stop_at = None if options.seconds is None else time.monotonic() + options.seconds

    with telvane.Reader(options.channel, name=options.name, live=True) as reader:
        print(f"reading {reader!r}; Ctrl-C to stop")
        try:
            while stop_at is None or time.monotonic() < stop_at:
                latest = None
                # Waits up to a frame for the first stream, then takes what
                # is waiting.
                stream = reader.next(timeout=FRAME_SECONDS)
                for _ in range(MOST_PER_FRAME):
                    if stream is None:
                        break
                    latest = stream
                    taken += 1
                    history.append((stream.id, stream.data[0] if len(stream.data) else 0.0))
                    stream = reader.next(timeout=0)
                if latest is not None:
                    latest_line.set_data(range(len(latest.data)), latest.data)
                    latest_axes.set_title(
                        f"stream {latest.id}: {latest.text!r}, value {latest.value:g}"
                    )
                    history_line.set_data([i for i, _ in history], [v for _, v in history])
                    history_axes.set_title(f"{taken} streams taken, {reader.missed} missed")
                    for axes in (latest_axes, history_axes):
                        axes.relim()
                        axes.autoscale_view()
                if interactive:
                    if not plt.fignum_exists(figure.number):
                        break  # the window was closed
                    figure.canvas.draw_idle()
                    figure.canvas.flush_events()
                else:
                    figure.canvas.draw()
        except KeyboardInterrupt:
            pass
    if options.save:
        figure.savefig(options.save)
        print(f"saved {options.save}")
    print(f"{taken} streams taken")


if __name__ == "__main__":
    main()
