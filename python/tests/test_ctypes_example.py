"""The ctypes example: the C face from plain Python, with no compiled
module, against the C example sender."""

import os
import subprocess
import sys

import pytest

from conftest import program


def example():
    path = os.environ.get("CTYPES_TAKE")
    if not path or not os.environ.get("TELVANE_LIBRARY"):
        pytest.skip("CTYPES_TAKE and TELVANE_LIBRARY are set by ctest")
    return path


def test_takes_what_the_c_example_sent(tmp_path):
    channel = str(tmp_path / "channel")
    subprocess.run([program("C_SEND_PROGRAM"), channel, "101"], check=True, timeout=30)
    taken = subprocess.run([sys.executable, example(), channel, "101"], capture_output=True,
                           text=True, timeout=30)
    assert taken.returncode == 0, taken.stderr
    lines = taken.stdout.splitlines()
    # Stream k carries k mod 100 + 1 values, the first being k.
    assert lines[0] == "1 2 1"
    assert lines[98] == "99 100 99"
    assert lines[99] == "100 1 100"
    assert len(lines) == 101


@pytest.mark.parametrize("address", ["bad name!", "nats://127.0.0.1:notaport/x"])
def test_a_refused_address_is_told_and_returns_2(address):
    taken = subprocess.run([sys.executable, example(), address, "1"], capture_output=True,
                           text=True, timeout=30)
    assert taken.returncode == 2
    assert taken.stderr.startswith("telvane: ")
    assert taken.stdout == ""
