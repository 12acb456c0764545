"""Host-side SDK of the sensor treadmill: frames, decodes and delivers the device's messages.

Feed the bytes your transport receives to did_receive_data(), or to the receive_data() of a
MessageParser per device. Every complete frame is checked, decrypted and decoded, and handed to
the callbacks registered with set_msg_resp_callback(), set_gait_data_callback() and
set_abnormal_event_callback(), on the calling thread, before the call returns. In asyncio code,
`async for item in parser.message_stream()` yields every message of a parser as JSON bytes.
get_device_info() and wrap_message() build the frames to write to the device.

Bad device data never raises: problems are logged to the loggers under "stridekit" of the
logging module (stridekit.proto.msg_parser for framing and CRC problems).

To talk to a device without writing the transport yourself, open it by URL:
`async with stridekit.open("tcp://HOST:PORT") as device: async for msg in device: ...`
(also serial://, ble:// and file:// for a capture). read_capture() reads a raw or
pcapng capture synchronously.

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
from stridekit._capture import read_capture as read_capture
from stridekit._device import Device as Device
from stridekit._device import Reconnect as Reconnect
from stridekit._device import open as open  # noqa: A004
from stridekit._links import ConnectError as ConnectError
from stridekit._links import DeviceClosed as DeviceClosed
from stridekit._links import DeviceError as DeviceError
from stridekit._links import DeviceNotFound as DeviceNotFound
from stridekit._links import NotWritable as NotWritable
from stridekit._links import RequestTimeout as RequestTimeout
from stridekit._pcapng import CaptureFormatError as CaptureFormatError
from stridekit.gait import steps as steps

__all__ = [
    "CaptureFormatError",
    "ConnectError",
    "Device",
    "DeviceClosed",
    "DeviceError",
    "DeviceNotFound",
    "NotWritable",
    "Reconnect",
    "RequestTimeout",
    "open",
    "read_capture",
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
