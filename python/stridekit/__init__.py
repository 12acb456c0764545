"""Host-side SDK of the sensor treadmill: frames, decodes and delivers the device's messages.

Feed the bytes your transport receives to did_receive_data(), or to the receive_data() of a
MessageParser per device. Every complete frame is checked, decrypted and decoded, and handed to
the callbacks registered with set_msg_resp_callback(), set_gait_data_callback() and
set_abnormal_event_callback(), on the calling thread, before the call returns. In asyncio code,
`async for item in parser.message_stream()` yields every message of a parser as JSON bytes.
get_device_info() and wrap_message() build the frames to write to the device.

Bad device data never raises: problems are logged to the loggers under "stridekit" of the
logging module (stridekit.proto.msg_parser for framing and CRC problems).

The native module `stridekit._core` does the work; this package re-exports it and adds what is
glue around it.
"""

from stridekit._core import MessageParser as MessageParser
from stridekit._core import MessageStream as MessageStream
from stridekit._core import MsgType as MsgType
from stridekit._core import PanicException as PanicException
from stridekit._core import StreamEnded as StreamEnded
from stridekit._core import StreamLagged as StreamLagged
from stridekit._core import __version__ as __version__
from stridekit._core import decrypt as decrypt
from stridekit._core import did_receive_data as did_receive_data
from stridekit._core import encrypt as encrypt
from stridekit._core import get_device_info as get_device_info
from stridekit._core import get_sdk_version as get_sdk_version
from stridekit._core import set_abnormal_event_callback as set_abnormal_event_callback
from stridekit._core import set_gait_data_callback as set_gait_data_callback
from stridekit._core import set_msg_resp_callback as set_msg_resp_callback
from stridekit._core import wrap_message as wrap_message
from stridekit.gait import steps as steps

__all__ = [
    "MsgType",
    "MessageParser",
    "MessageStream",
    "PanicException",
    "StreamEnded",
    "StreamLagged",
    "decrypt",
    "did_receive_data",
    "encrypt",
    "get_device_info",
    "get_sdk_version",
    "set_abnormal_event_callback",
    "set_gait_data_callback",
    "set_msg_resp_callback",
    "steps",
    "wrap_message",
]
