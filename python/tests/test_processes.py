"""Python readers and senders as processes: killed while they work, and
interrupted with Ctrl-C while they wait."""

import os
import random
import shutil
import signal
import time

import pytest

import telvane
from conftest import NatsServer, python_child

# Takes streams without end, printing the numbers of what it has in hand on
# one line: each stream, or each batch. Slow enough that a kill lands while
# it handles one.
READERS = {
    "one stream at a time": """
import sys, time, telvane
with telvane.Reader(sys.argv[1]) as reader:
    print("ready", flush=True)
    for stream in reader:
        print(stream.id, flush=True)
        time.sleep(0.01)
""",
    "batches": """
import sys, time, telvane
with telvane.Reader(sys.argv[1]) as reader:
    print("ready", flush=True)
    while True:
        batch = reader.next_batch(most=4)
        print(*batch.ids, flush=True)
        time.sleep(0.01)
""",
}


@pytest.mark.parametrize("taking", READERS.keys())
def test_a_killed_reader_repeats_at_most_what_it_has_in_hand(channel, children, taking):
    sent = 60
    with telvane.Sender(channel) as sender:
        for i in range(sent):
            sender.send(i, [float(i)])
    runs = []
    rounds = random.Random(7)
    for round_ in range(10):
        if any(run and run[-1][-1] == sent - 1 for run in runs):
            break
        reader = children(python_child(READERS[taking]) + [channel])
        assert reader.line() == "ready"
        run = []
        # Kills land while it sleeps over what it took or takes the next;
        # the last round takes what is left.
        for _ in range(rounds.randint(1, 8) if round_ < 9 else sent):
            run.append([int(i) for i in reader.line().split()])
            if run[-1][-1] == sent - 1:
                break
        reader.kill()
        run.extend([int(i) for i in line.split()] for line in reader.rest())
        runs.append(run)
    assert runs[-1] and runs[-1][-1][-1] == sent - 1, f"not every stream was taken: {runs}"
    last, in_hand = -1, None
    for run in runs:
        for position, held in enumerate(run):
            # Within a run, one after another; a run after a kill begins
            # with what its killed reader had in hand, or what came next.
            allowed = {last + 1} | ({in_hand} if position == 0 and in_hand is not None else set())
            assert held[0] in allowed, f"{held} after {last}: {runs}"
            assert held == list(range(held[0], held[0] + len(held))), f"{held}: {runs}"
            last, in_hand = held[-1], held[0]
    # Kills land while it sleeps over what it printed, which it still holds:
    # a reader that let go of it early would never take it again.
    repeated = [run for before, run in zip(runs, runs[1:]) if run and run[0][0] == before[-1][0]]
    assert repeated, f"no restart took again what its killed reader had in hand: {runs}"


# Each way of waiting, run in a child that says "interrupted" once Ctrl-C
# reached it as KeyboardInterrupt; {channel} is filled in.
WAITS = {
    "next()": "telvane.Reader(sys.argv[1]).next()",
    "next(timeout)": "telvane.Reader(sys.argv[1]).next(timeout=3600)",
    "iteration": "[s for s in telvane.Reader(sys.argv[1])]",
    "send to a full channel": (
        "s = telvane.Sender(sys.argv[1])\n"
        "    print('sending', flush=True)\n"
        "    for i in range(100): s.send(i, numpy.zeros(65536))"
    ),
}

WAITER = """
import sys, time, numpy, telvane
print("waiting", flush=True)
try:
    {wait}
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("wait", WAITS.keys())
def test_ctrl_c_reaches_a_waiting_reader_or_sender(channel, children, wait):
    if wait.startswith("send") and channel.startswith("nats"):
        pytest.skip("a network sender's outbox fills only as the server's bound does")
    child = children(python_child(WAITER.format(wait=WAITS[wait])) + [channel])
    assert child.line() == "waiting"
    if wait.startswith("send"):
        assert child.line() == "sending"
    # Well into the wait, past any first spin.
    time.sleep(0.5)
    os.kill(child.process.pid, signal.SIGINT)
    # A wait that never looked at Python's signals would not end at all;
    # the bound only keeps a failing test from hanging.
    assert child.line(timeout=10) == "interrupted"
    assert child.process.wait(timeout=10) == 0


# As WAITER, with the reader open before it says so.
OPENED_WAITER = """
import sys, telvane
reader = telvane.Reader(sys.argv[1])
print("waiting", flush=True)
try:
    reader.next()
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_ctrl_c_reaches_a_network_reader_whose_server_went_away(children, state_dir):
    if shutil.which("nats-server") is None:
        pytest.skip("nats-server is not installed")
    server = NatsServer()
    try:
        child = children(python_child(OPENED_WAITER) + [server.address("away")])
        assert child.line() == "waiting"
        time.sleep(0.5)
        server.stop()
        # Past the reader's first tries to connect again.
        time.sleep(1.0)
        os.kill(child.process.pid, signal.SIGINT)
        assert child.line(timeout=10) == "interrupted"
        assert child.process.wait(timeout=10) == 0
    finally:
        server.stop()
        shutil.rmtree(server.store, ignore_errors=True)


# A server that is not there, and one that takes connections but answers
# nothing, for a network reader that opens.
UNANSWERED = {
    "no server": lambda server: server.stop(),
    "a server that hangs": lambda server: server.pause(),
}


@pytest.mark.parametrize("case", UNANSWERED.keys())
def test_ctrl_c_reaches_a_network_reader_that_opens_while_no_server_answers(
    children, state_dir, case
):
    if shutil.which("nats-server") is None:
        pytest.skip("nats-server is not installed")
    server = NatsServer()
    try:
        address = server.address("unanswered")
        UNANSWERED[case](server)
        child = children(python_child(WAITER.format(wait="telvane.Reader(sys.argv[1])")) + [address])
        assert child.line() == "waiting"
        time.sleep(1.0)  # well into its waits for the server
        os.kill(child.process.pid, signal.SIGINT)
        # Before: the opening ignored Ctrl-C for as long as the server did not answer.
        assert child.line(timeout=10) == "interrupted"
        assert child.process.wait(timeout=10) == 0
        if case == "a server that hangs":
            server.resume()
            # What the interrupted opening took it gave back: the reader's place is free.
            with telvane.Reader(address) as reader:
                assert reader.next(timeout=0) is None
    finally:
        server.stop()
        shutil.rmtree(server.store, ignore_errors=True)
