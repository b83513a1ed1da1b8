"""Failures are telvane.ChannelError (an OSError) with the library's one
"telvane:" line; none ends the process or prints anything else."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import telvane

# Header of a shared-memory channel file, then the first record, whose type
# follows its length.
FIRST_RECORD_TYPE_AT = 4 * 64 + 4


def damaged_channel(path):
    with telvane.Sender(path) as sender:
        sender.send(1, [1.0])
    with open(path, "r+b") as channel:
        channel.seek(FIRST_RECORD_TYPE_AT)
        channel.write((77).to_bytes(4, "little"))


def empty_file(path):
    open(path, "wb").close()


# What goes wrong, on a shared-memory channel at `path`; the line it is told with.
CASES = {
    "an empty file at the channel's name": (
        lambda path: (empty_file(path), telvane.Reader(path)),
        "telvane: channel ",
    ),
    "a second reader": (
        lambda path: [telvane.Reader(path) for _ in range(2)],
        "another reader is attached to it",
    ),
    "a second reader of one name": (
        lambda path: [telvane.Reader(path, name="display") for _ in range(2)],
        "another reader named 'display' is attached to it",
    ),
    "a second sender": (
        lambda path: [telvane.Sender(path) for _ in range(2)],
        "another sender is attached to it",
    ),
    "a reader name that is no name": (
        lambda path: telvane.Reader(path, name="two words"),
        'reader name "two words"',
    ),
    "a channel name that is no name": (
        lambda path: telvane.Sender("a name?"),
        "telvane: ",
    ),
    "more values than a stream holds": (
        lambda path: telvane.Sender(path).send(1, np.zeros(65537)),
        "count is below 0 or above 65536; nothing sent",
    ),
    "a text longer than a stream holds": (
        lambda path: telvane.Sender(path).send(1, [], text="x" * 65537),
        "text is longer than 65536 bytes; nothing sent",
    ),
    "a corrupt record": (
        lambda path: (damaged_channel(path), telvane.Reader(path).next()),
        "corrupt record",
    ),
    "a corrupt record met while iterating": (
        lambda path: (damaged_channel(path), next(iter(telvane.Reader(path)))),
        "corrupt record",
    ),
    "a closed reader": (
        lambda path: (r := telvane.Reader(path), r.close(), r.next()),
        "the reader is closed",
    ),
    "a closed reader iterated over": (
        lambda path: (r := telvane.Reader(path), it := iter(r), r.close(), next(it)),
        "the reader is closed",
    ),
    "a closed sender": (
        lambda path: (s := telvane.Sender(path), s.close(), s.send(1, [])),
        "the sender is closed",
    ),
    "info on a channel that is not there": (
        lambda path: telvane.info(path),
        "telvane: channel ",
    ),
}


@pytest.mark.parametrize("case", CASES.keys())
def test_a_failure_is_a_channel_error_with_the_librarys_line(tmp_path, capfd, case):
    make_fail, told = CASES[case]
    with pytest.raises(telvane.ChannelError) as raised:
        make_fail(str(tmp_path / "channel"))
    message = str(raised.value)
    assert isinstance(raised.value, OSError)
    assert message.startswith("telvane:") and "\n" not in message, message
    assert told in message
    assert capfd.readouterr().err == "", "the library printed besides raising"


def test_a_corrupt_record_stays_for_every_later_reader(tmp_path):
    path = str(tmp_path / "channel")
    damaged_channel(path)
    for _ in range(2):
        with telvane.Reader(path) as reader, pytest.raises(telvane.ChannelError, match="corrupt"):
            reader.next()


def test_data_that_is_no_list_of_numbers_is_refused_as_python_refuses_it(tmp_path):
    with telvane.Sender(str(tmp_path / "channel")) as sender:
        with pytest.raises(ValueError, match="one-dimensional"):
            sender.send(1, np.zeros((2, 2)))
        with pytest.raises((TypeError, ValueError)):
            sender.send(1, ["one", "two"])
        with pytest.raises(TypeError):
            sender.send(2**31, [])
        sender.send(1, [1.0])  # and it goes on
    with telvane.Reader(str(tmp_path / "channel")) as reader:
        assert reader.next(timeout=0).id == 1
        assert reader.next(timeout=0) is None


# Data that would become a stream meaning something else ([nan] for None,
# the real part alone of a complex number, a flattened matrix) is refused
# with one clear error, and nothing is sent.
@pytest.mark.parametrize(
    "data, error, said",
    [
        (None, TypeError, "data is None"),
        (np.array([1 + 2j, 3j]), TypeError, "data is complex"),
        ([1j], TypeError, "data is complex"),
        (np.zeros((2, 3)), ValueError, r"data must be one-dimensional, not of shape \(2, 3\)"),
        ([[1.0, 2.0], [3.0, 4.0]], ValueError, "data must be one-dimensional"),
        (np.zeros((2, 2), dtype=np.int32), ValueError, "data must be one-dimensional"),
        (5.0, ValueError, r"data must be one-dimensional, not of shape \(\)"),
        ([1, None], TypeError, "data is not a sequence of real numbers"),
        ("12", TypeError, "data is not a sequence of real numbers"),
    ],
    ids=["none", "complex_array", "complex_list", "matrix", "nested_list", "int_matrix", "scalar",
         "list_with_none", "text"],
)
def test_data_that_would_change_its_meaning_is_refused(tmp_path, data, error, said):
    path = str(tmp_path / "channel")
    with telvane.Sender(path) as sender:
        with pytest.raises(error, match="^telvane: send: " + said):
            sender.send(1, data)
        sender.send(2, np.arange(4.0)[::2])  # a strided float64 array is still taken
    with telvane.Reader(path) as reader:
        stream = reader.next(timeout=0)
        assert (stream.id, list(stream.data)) == (2, [0.0, 2.0])
        assert reader.next(timeout=0) is None


def test_a_network_reader_name_that_is_not_valid_is_refused(nats_server, state_dir):
    address = nats_server.address(f"named{os.getpid()}")
    with pytest.raises(telvane.ChannelError, match='reader name "../x" .* is not valid'):
        telvane.Reader(address, name="../x")
    with telvane.Reader(address, name="display"):
        pass


def test_closing_a_network_sender_whose_server_hangs_keeps_its_streams_for_the_next(
    nats_server, state_dir, capfd
):
    address = nats_server.address(f"kept{os.getpid()}")
    with telvane.Reader(address) as reader:
        sender = telvane.Sender(address)
        sender.send(0, [0.0])
        assert reader.next(timeout=30).id == 0
        nats_server.pause()
        try:
            for i in range(1, 6):
                sender.send(i, [float(i)])
            left = sender.close(timeout=1)
        finally:
            nats_server.resume()
        # Stream 0's acknowledgement may still be on its way when the server
        # stops (the reader can get a stream before its sender hears it was
        # stored): then it stays too, and its copy is not taken twice.
        assert left in (5, 6)
        assert f"{left} streams stay in the outbox" in capfd.readouterr().err
        with telvane.Sender(address):
            pass  # passes on what the last one left, as it closes
        assert [reader.next(timeout=30).id for _ in range(5)] == [1, 2, 3, 4, 5]
        assert reader.next(timeout=1) is None


def test_closing_from_another_thread_ends_a_wait_in_it(tmp_path):
    reader = telvane.Reader(str(tmp_path / "closed-while-waiting"))
    ended = []

    def wait():
        try:
            reader.next()
        except telvane.ChannelError as error:
            ended.append(str(error))

    waiting = threading.Thread(target=wait)
    waiting.start()
    time.sleep(0.2)
    reader.close()  # before: waited for ever, as long as the wait did
    waiting.join(timeout=5)
    assert not waiting.is_alive()
    assert len(ended) == 1 and "the reader was closed while it waited" in ended[0]


@pytest.mark.parametrize("use", ["next", "close"])
def test_a_signal_handler_that_uses_the_waiting_reader_is_refused(tmp_path, use):
    reader = telvane.Reader(str(tmp_path / "used-by-its-handler"))
    refused = []

    def handler(signum, frame):
        try:
            reader.next(timeout=0) if use == "next" else reader.close()
        except telvane.ChannelError as error:
            refused.append(str(error))
        raise KeyboardInterrupt

    before = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            reader.next(timeout=10)  # before: the handler waited for itself for ever
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, before)
    assert len(refused) == 1 and "already using it" in refused[0]
    # Refused, it left the reader as it was: not closed, nor closing.
    assert not reader.closed
    assert reader.next(timeout=0) is None
    reader.close()
    reader.close()


# A Reader refused once its handle is open is never made, so no destructor
# closes that handle: the constructor must, or a process of many such
# failures runs out of handles (256) and stays attached to the channel.
def test_readers_refused_once_open_leave_room_to_open_again(tmp_path):
    channel = str(tmp_path / "refused")
    with telvane.Sender(channel) as sender:
        sender.send(1, [1.0])
    telvane._telvane._refuse_readers_once_open(300)
    try:
        for _ in range(300):
            with pytest.raises(telvane.ChannelError) as refused:
                telvane.Reader(channel)
            assert str(refused.value) == "telvane: another call is using the handle; nothing done"
    finally:
        telvane._telvane._refuse_readers_once_open(0)
    with telvane.Reader(channel) as reader:
        assert reader.next(timeout=5).id == 1
