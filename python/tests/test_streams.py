"""Streams between Python and the C++ programs, and between Python objects,
on both kinds of channel: every value bit for bit, in order."""

import array
import gc
import json
import math
import os
import random
import struct
import subprocess
import time

import numpy as np
import pytest

import telvane
from conftest import program, python_child

# The sender program's test signal: slot i holds F(n + i) mod 100, and 0
# where n + i is below 1 or wrapped past the largest 32-bit number.
_fibonacci_mod_100 = [0, 1]
while len(_fibonacci_mod_100) < 300:
    _fibonacci_mod_100.append((_fibonacci_mod_100[-1] + _fibonacci_mod_100[-2]) % 100)


def signal_of(n):
    values = []
    for i in range(10):
        k = n + i
        values.append(float(_fibonacci_mod_100[k % 300]) if 0 < k < 2**31 else 0.0)
    return values


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


# Stream numbers at the edges of the signal's period and of the 32-bit range.
NUMBERS = [0, 1, 2, 299, 300, 2147483640, 2147483647, -3]


def test_streams_of_the_cpp_sender_arrive_bit_exact(channel):
    commands = "".join(f"Send Stream {n}\n" for n in NUMBERS) + "Exit\n"
    subprocess.run(
        [program("SENDER_PROGRAM")],
        input=commands,
        env={**os.environ, "TELVANE_CHANNEL": channel},
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    with telvane.Reader(channel) as reader:
        for n in NUMBERS:
            stream = reader.next(timeout=30)
            assert stream is not None, f"stream {n} did not come"
            assert (stream.id, stream.text) == (n, "today")
            assert struct.pack("<d", stream.value) == struct.pack("<d", 0.1)
            assert stream.data.dtype == np.float64
            assert bits(stream.data) == bits(signal_of(n)), n
        assert reader.next(timeout=0) is None


# Every form send() takes, each read as float64: where a contiguous float64
# buffer is given, where it lies; any other made into one.
FORMS = {
    "list": lambda values: list(values),
    "tuple": lambda values: tuple(values),
    "float64 array": lambda values: np.array(values),
    "strided view": lambda values: np.repeat(np.array(values), 2)[::2],
    "float32 array": lambda values: np.array(values, dtype=np.float32),
    "int array": lambda values: np.array(values, dtype=np.int64),
    "array.array": lambda values: array.array("d", values),
    "memoryview": lambda values: memoryview(array.array("d", values)),
}


def test_streams_of_python_reach_the_cpp_reader_bit_exact(channel, children):
    checker = children([program("CHECKING_READER")], env={"TELVANE_CHANNEL": channel})
    forms = list(FORMS.items())
    with telvane.Sender(channel) as sender:
        for i, n in enumerate(NUMBERS * 2):
            form = forms[i % len(forms)][1]
            sender.send(n, form(signal_of(n)), text="today", value=0.1)
    for i, n in enumerate(NUMBERS * 2):
        assert checker.line() == f"ok {n}", forms[i % len(forms)][0]


def awkward_streams():
    """Values that a careless path would change: NaN payloads, signed
    zeros, infinities, subnormals; texts with NUL bytes and bytes that are
    no UTF-8; every count from 0 to 20, and the largest stream."""
    nan_payload = np.array([0x7FF8000000000123, 0xFFF0000000000001], dtype=np.uint64).view(
        np.float64
    )
    specials = np.concatenate(
        [nan_payload, [-0.0, math.inf, -math.inf, 5e-324, -2.2250738585072014e-308, 1e308]]
    )
    streams = []
    for count in range(21):
        data = np.resize(specials, count)
        text = "tab\tNUL\0" + "\udcff\udcfe" * (count % 3) + "ü" * count
        streams.append((count - 10, data, text, float(specials[count % len(specials)])))
    largest = np.arange(65536, dtype=np.float64) * 0.5
    streams.append((-(2**31), largest, "x" * 65536, -0.0))
    streams.append((2**31 - 1, np.empty(0), "", math.nan))
    return streams


def test_awkward_streams_round_trip_bit_exact(channel):
    streams = awkward_streams()
    with telvane.Reader(channel) as reader, telvane.Sender(channel) as sender:
        for sent in streams:
            sender.send(sent[0], sent[1], text=sent[2], value=sent[3])
            taken = reader.next(timeout=30)
            assert taken is not None
            assert taken.id == sent[0]
            assert taken.text == sent[2]
            assert bits([taken.value]) == bits([sent[3]])
            assert bits(taken.data) == bits(sent[1]), f"{len(sent[1])} values"
        assert reader.next(timeout=0) is None


def test_awkward_streams_arrive_bit_exact_in_batches(channel):
    streams = awkward_streams()
    with telvane.Reader(channel) as reader, telvane.Sender(channel) as sender:
        for sent in streams:
            sender.send(sent[0], sent[1], text=sent[2], value=sent[3])
        taken = []
        while len(taken) < len(streams):
            batch = reader.next_batch(most=5, timeout=30)
            assert batch is not None, f"{len(streams) - len(taken)} streams did not come"
            assert 1 <= len(batch) <= 5
            assert batch.ids.dtype == np.int32 and batch.offsets.dtype == np.int64
            assert batch.offsets[0] == 0 and batch.offsets[-1] == len(batch.data)
            for i, stream in enumerate(batch):
                # A stream of the batch is its columns at i, its data a view.
                begin, end = batch.offsets[i], batch.offsets[i + 1]
                assert (stream.id, stream.text) == (batch.ids[i], batch.texts[i])
                assert bits([stream.value]) == bits([batch.values[i]])
                assert bits(stream.data) == bits(batch.data[begin:end])
                assert np.shares_memory(stream.data, batch.data) or begin == end
                taken.append(stream)
            assert batch[-1].id == batch.ids[-1]
            with pytest.raises(IndexError):
                batch[len(batch)]
        for sent, stream in zip(streams, taken):
            assert (stream.id, stream.text) == (sent[0], sent[2])
            assert bits([stream.value]) == bits([sent[3]])
            assert bits(stream.data) == bits(sent[1]), f"{len(sent[1])} values"
        assert reader.next_batch(timeout=0) is None
        for most in (0, -1, -(2**40)):
            with pytest.raises(ValueError, match="most must be 1 or more"):
                reader.next_batch(most=most)


@pytest.mark.parametrize("take", ["next", "next_batch"])
def test_a_with_block_left_on_an_exception_keeps_what_it_took(channel, take):
    with telvane.Sender(channel) as sender:
        sender.send(7, [7.0])  # alone in its message on a network channel
    with pytest.raises(KeyboardInterrupt):
        with telvane.Reader(channel) as reader:
            held = getattr(reader, take)(timeout=30)
            assert held is not None
            raise KeyboardInterrupt  # before it was handled
    # Before: a network reader released the message it had wholly returned.
    with telvane.Reader(channel) as reader:
        again = reader.next(timeout=30)
        assert again is not None and again.id == 7


def test_several_readers_and_senders_in_one_process_keep_to_their_channels(tmp_path):
    names = [str(tmp_path / name) for name in ("left", "right")]
    senders = [telvane.Sender(name) for name in names]
    readers = [telvane.Reader(name) for name in names]
    try:
        for i in range(200):
            senders[i % 2].send(i, [float(i)] * (i % 7))
        for side, reader in enumerate(readers):
            ids = [reader.next(timeout=10).id for _ in range(100)]
            assert ids == list(range(side, 200, 2))
            assert reader.next(timeout=0) is None
    finally:
        for end in senders + readers:
            end.close()


def test_named_readers_each_take_every_stream(channel):
    with telvane.Reader(channel, name="recorder") as recorder, telvane.Reader(
        channel, name="display"
    ) as display:
        assert (recorder.name, display.name) == ("recorder", "display")
        with telvane.Sender(channel) as sender:
            for i in range(50):
                sender.send(i, [i])
        for reader in (recorder, display):
            assert [reader.next(timeout=30).id for _ in range(50)] == list(range(50))
        names = {reader["name"] for reader in telvane.info(channel)["readers"]}
        assert names == {"recorder", "display"}


def test_a_reader_waits_for_a_stream_and_gives_up_at_its_time(channel):
    with telvane.Reader(channel) as reader, telvane.Sender(channel) as sender:
        assert reader.next(timeout=0) is None
        assert reader.next(timeout=0.2) is None
        sender.send(1, [1.0])
        sender.send(2, [2.0])
        # In time on a network channel too, where it first has to arrive.
        assert reader.next(timeout=30).id == 1
        assert next(reader).id == 2
        with pytest.raises(ValueError):
            reader.next(timeout=-1)


def test_the_array_outlives_its_stream_and_its_reader(channel):
    with telvane.Sender(channel) as sender:
        sender.send(1, np.arange(1000.0), text="first")
        sender.send(2, [2.0])
    with telvane.Reader(channel) as reader:
        stream = reader.next(timeout=30)
        data = stream.data
        assert data is stream.data, "the stream made a new array for each look"
        assert reader.next(timeout=30).id == 2
    del stream, reader
    gc.collect()
    # The stream's own buffer, owned through a capsule: no copy was made.
    assert type(data.base).__name__ == "PyCapsule"
    assert not data.flags.owndata
    assert data.tolist() == [float(i) for i in range(1000)]
    data[0] = 7.0  # the caller's to change
    assert data[0] == 7.0


def test_info_shows_what_the_channel_tool_shows(tmp_path):
    path = str(tmp_path / "looked-at")
    with telvane.Sender(path) as sender:
        for i in range(3):
            sender.send(i, [0.0] * 10)
    shown = telvane.info(path)
    assert shown["waiting"]["streams"] == 3
    assert shown["sender"]["attached"] is False
    tool = subprocess.run(
        [program("CHANNEL_TOOL"), "info", "--json", path],
        capture_output=True,
        text=True,
        timeout=30,
        check=True,
    )
    assert shown == json.loads(tool.stdout)
    reader_shown = {"name": "", "attached": True, "pid": os.getpid(), "taken": 0, "behind": 3}
    with telvane.Reader(path) as reader:
        (waiting,) = telvane.info(path)["readers"]
        # From the oldest stream waiting to the newest: three sends apart.
        assert 0 <= waiting.pop("lag_seconds") < 10
        assert waiting == dict(reader_shown, last_taken=None)
        before = int(time.time()) - 1
        while reader.next(timeout=0) is not None:
            pass
        after = int(time.time()) + 1
    (gone,) = telvane.info(path)["readers"]
    assert before <= gone.pop("last_taken") <= after
    assert gone == dict(reader_shown, attached=False, pid=None, taken=3, behind=0, lag_seconds=0)


def test_info_of_a_network_channel_has_the_tools_facts(nats_server, state_dir):
    address = nats_server.address(f"info{os.getpid()}")
    with telvane.Sender(address) as sender:
        sender.send(1, [1.0])
    tool = subprocess.run(
        [program("CHANNEL_TOOL"), "info", "--json", address],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    assert telvane.info(address).keys() == json.loads(tool.stdout).keys()


# A live reader on a channel that keeps nothing: the sender never waits for
# it; it gets the oldest stream still held, then each one after it, and
# counts what it passed over, on the reader and on the batch. It is
# registered nowhere, and gone once closed. A keeping reader is refused
# there with one line.
def test_a_live_reader_counts_what_it_missed_and_leaves_nothing(tmp_path):
    path = str(tmp_path / "live")
    with telvane.Sender(path + "?size=1M&keep=none") as sender:
        with telvane.Reader(path, name="plot", live=True) as reader:
            for i in range(30000):  # about three rings
                sender.send(i, np.full(10, float(i)))
            batch = reader.next_batch(timeout=0)
            assert batch.ids[0] > 0
            assert batch.missed == batch.ids[0] == reader.missed
            # What it missed is the jump in the sequence, which counts from 1.
            assert batch.sequences[0] == batch.ids[0] + 1
            ids = list(batch.ids)
            while (batch := reader.next_batch(timeout=0)) is not None:
                assert batch.missed == 0
                ids += list(batch.ids)
            assert ids == list(range(ids[0], 30000))
            shown = telvane.info(path)
            assert shown["readers"] == []
            assert shown["live_readers"] == [
                {"name": "plot", "pid": os.getpid(), "taken": len(ids), "missed": ids[0]}
            ]
        assert telvane.info(path)["live_readers"] == []
        with pytest.raises(telvane.ChannelError, match="keeps no streams for readers"):
            telvane.Reader(path)


# On the network a live reader pulls from a consumer of its own: on a
# channel that keeps none, the sender purges the oldest messages instead of
# waiting, and the reader counts the streams it missed, on the reader and
# on the batch. Closed, it leaves no consumer behind.
def test_a_live_network_reader_counts_what_it_missed(nats_server, state_dir):
    address = nats_server.address(f"live{os.getpid()}") + "?max_bytes=262144&keep=none"
    with telvane.Reader(address, name="plot", live=True) as reader:
        assert telvane.info(address)["live_readers"] == [{"name": "plot"}]
        with telvane.Sender(address) as sender:
            for i in range(20000):  # the bound many times over
                sender.send(i, np.full(10, float(i)))
        ids, missed = [], 0
        while not ids or ids[-1] < 19999:
            batch = reader.next_batch(timeout=30)
            assert batch is not None
            missed += batch.missed
            ids += list(batch.ids)
        assert ids[0] > 0
        assert missed == ids[0] == reader.missed
        assert ids == list(range(ids[0], 20000))
    assert telvane.info(address)["live_readers"] == []


# Each stream carries its sender's wall clock, taken as it was sent, and
# its sequence in the channel: from 1, one after another in batches and
# single takes alike, on either transport.
def test_streams_carry_their_time_and_sequence(channel):
    start = time.time_ns()
    with telvane.Sender(channel) as sender:
        for i in range(6):
            sender.send(i, [float(i)])
    end = time.time_ns()
    with telvane.Reader(channel) as reader:
        single = [reader.next(timeout=30) for _ in range(2)]
        batches = []
        while sum(len(batch) for batch in batches) < 4:
            batches.append(reader.next_batch(timeout=30))
            assert batches[-1] is not None
    assert [i for batch in batches for i in batch.ids] == [2, 3, 4, 5]
    times = [s.time for s in single] + [t for b in batches for t in b.times.tolist()]
    sequences = [s.sequence for s in single] + [q for b in batches for q in b.sequences.tolist()]
    assert sequences == [1, 2, 3, 4, 5, 6]
    assert all(b.times.dtype == np.int64 and b.sequences.dtype == np.int64 for b in batches)
    assert start <= times[0] and times == sorted(times) and times[-1] <= end
    assert (batches[0][0].time, batches[0][0].sequence) == (times[2], 3)
    assert len(single[0]) == 4  # still the tuple of the four


# The sequence lives in the channel, not in its sender: a sender killed at
# any moment and another started after it go on without a gap.
def test_sequences_go_on_without_a_gap_across_a_killed_sender(tmp_path, children):
    path = str(tmp_path / "restarted")
    code = f"""
import telvane
with telvane.Sender({path!r}) as sender:
    for i in range(10**9):
        sender.send(i, [float(i)] * 4)
"""
    taken = []
    with telvane.Reader(path) as reader:
        for _ in range(3):
            child = children(python_child(code))
            # Killed while it sends, once the reader saw it at work.
            first = reader.next(timeout=30)
            assert first is not None
            taken.append(first.sequence)
            time.sleep(random.uniform(0.01, 0.05))
            child.kill()
            while (batch := reader.next_batch(timeout=0)) is not None:
                taken += batch.sequences.tolist()
    assert taken == list(range(1, len(taken) + 1))


# A channel described from Python or by the tool, on either transport:
# readers get the description in force for the stream they took, info
# shows the current one; what is no JSON is refused. A network sender's
# streams carry the description it set: the tool describes a network
# channel only while no sender is attached.
def test_a_description_reaches_readers_info_and_refuses_what_is_no_json(tmp_path, channel):
    path = channel
    network = path.startswith("nats://")
    later = tmp_path / "later.json"
    later.write_text('{"rate": 500, "units": "V"}')
    with telvane.Sender(path) as sender, telvane.Reader(path) as reader:
        assert reader.metadata is None
        sender.send(0, [0.0])  # sent undescribed: stays so, whatever comes after
        sender.describe({"rate": 1000, "names": ["x", "y"]})
        sender.send(1, [1.0])
        tool = subprocess.run(
            [program("CHANNEL_TOOL"), "describe", path, str(later)],
            capture_output=True, text=True, timeout=30,
        )
        if network:
            assert tool.returncode == 1 and "describe it through the sender" in tool.stderr
            sender.describe(later.read_text())
        else:
            assert tool.returncode == 0, tool.stderr
        sender.send(2, [2.0])
        assert reader.next(timeout=30).id == 0
        assert reader.metadata is None
        assert reader.next(timeout=30).id == 1
        assert reader.metadata == {"rate": 1000, "names": ["x", "y"]}
        assert reader.next(timeout=30).id == 2
        assert reader.metadata == {"rate": 500, "units": "V"}
        assert telvane.info(path)["description"] == {"rate": 500, "units": "V"}
        with pytest.raises(telvane.ChannelError, match="a description must be JSON"):
            sender.describe('{"rate": }')
    if network:
        later.write_text('{"rate": 250}')
        tool = subprocess.run(
            [program("CHANNEL_TOOL"), "describe", path, str(later)],
            capture_output=True, text=True, timeout=30,
        )
        assert tool.returncode == 0, tool.stderr
        with telvane.Sender(path) as sender:
            sender.send(3, [3.0])
        with telvane.Reader(path) as reader:
            assert reader.next(timeout=30).id == 3
            assert reader.metadata == {"rate": 250}
    later.write_text("rate = 5")
    tool = subprocess.run(
        [program("CHANNEL_TOOL"), "describe", path, str(later)],
        capture_output=True, text=True, timeout=30,
    )
    assert (tool.returncode, tool.stderr) == (
        1, f"telvane: channel {path}: a description must be JSON: no JSON value at byte 0\n")
