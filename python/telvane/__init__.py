"""Read and send Telvane streams from Python, as numpy arrays.

A channel is named as TELVANE_CHANNEL names it for the programs: a name
such as "lab1", a path, or a network address (nats://... or tls://...).
Reader takes streams in order, one at a time or many at once as a Batch of
numpy columns; Sender sends them; info() tells what is in a channel. Failures raise ChannelError, an OSError, with the one "telvane:"
line the programs print.

    import telvane

    with telvane.Sender("lab1") as sender:
        sender.send(7, [0.0, 1.0, 1.0, 2.0], text="today", value=0.1)

    with telvane.Reader("lab1") as reader:
        stream = reader.next(timeout=1.0)
        print(stream.id, stream.text, stream.value, stream.data)
"""

import json as _json

from ._telvane import Batch, ChannelError, Reader, Sender, Stream
from ._telvane import info_json as _info_json

__all__ = ["Batch", "ChannelError", "Reader", "Sender", "Stream", "info"]

for _kind in (Batch, ChannelError, Reader, Sender, Stream):
    _kind.__module__ = __name__
del _kind


def info(address=None):
    """What `telvane-channel info` shows about the channel at address, as a dict.

    The keys are the labels of `telvane-channel info --json` ("channel",
    "capacity", "waiting", "sender", "readers", ... for a shared-memory
    channel; the stream on the server, its bound and the places' holders
    for a network one). None or "" takes what TELVANE_CHANNEL holds. The
    channel is only looked at, never attached to; one that is not there
    raises ChannelError.
    """
    if not address:
        import os

        address = os.environ.get("TELVANE_CHANNEL", "")
    return _json.loads(_info_json(address))
