"""Host-side SDK of the sensor treadmill: frames, decodes and delivers the device's messages.

Feed the bytes your transport receives to did_receive_data(), or to the receive_data() of a
MessageParser per device. Every complete frame is checked, decrypted and decoded, and handed to
the callbacks registered with set_msg_resp_callback(), set_gait_data_callback() and
set_abnormal_event_callback(), on the calling thread, before the call returns. In asyncio code,
`async for item in parser.message_stream()` yields every message of a parser as JSON bytes, and
`async for msg in parser.messages()` as typed messages (stridekit.Message), which
parser.parse_messages(data) also returns.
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

from stridekit._core import AbnormalGait as AbnormalGait
from stridekit._core import AmpsData as AmpsData
from stridekit._core import ConfigError as ConfigError
from stridekit._core import DebugInfo as DebugInfo
from stridekit._core import DeviceEvent as DeviceEvent
from stridekit._core import DeviceInfo as DeviceInfo
from stridekit._core import DfuCommandType as DfuCommandType
from stridekit._core import DfuFrame as DfuFrame
from stridekit._core import FlexConfResp as FlexConfResp
from stridekit._core import FlexConfig as FlexConfig
from stridekit._core import FlexData as FlexData
from stridekit._core import FootStrike as FootStrike
from stridekit._core import GaitAnalysisResult as GaitAnalysisResult
from stridekit._core import GaitPattern as GaitPattern
from stridekit._core import ImuConfResp as ImuConfResp
from stridekit._core import ImuConfig as ImuConfig
from stridekit._core import ImuData as ImuData
from stridekit._core import ImuMode as ImuMode
from stridekit._core import ImuSampleRate as ImuSampleRate
from stridekit._core import Message as Message
from stridekit._core import MessageParser as MessageParser
from stridekit._core import MessageStream as MessageStream
from stridekit._core import MsgType as MsgType
from stridekit._core import OtaConfigResp as OtaConfigResp
from stridekit._core import OtaData as OtaData
from stridekit._core import OtaState as OtaState
from stridekit._core import PanicException as PanicException
from stridekit._core import SamplingRate as SamplingRate
from stridekit._core import StreamEnded as StreamEnded
from stridekit._core import StreamLagged as StreamLagged
from stridekit._core import TreadmillData as TreadmillData
from stridekit._core import TreadmillState as TreadmillState
from stridekit._core import TypedMessageStream as TypedMessageStream
from stridekit._core import decrypt as decrypt
from stridekit._core import did_receive_data as did_receive_data
from stridekit._core import encrypt as encrypt
from stridekit._core import get_device_info as get_device_info
from stridekit._core import get_sdk_version as get_sdk_version
from stridekit._core import set_abnormal_event_callback as set_abnormal_event_callback
from stridekit._core import set_gait_data_callback as set_gait_data_callback
from stridekit._core import set_msg_resp_callback as set_msg_resp_callback
from stridekit._core import wrap_message as wrap_message
from stridekit._core import __version__ as __version__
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
    "AbnormalGait",
    "AmpsData",
    "CaptureFormatError",
    "ConfigError",
    "ConnectError",
    "DebugInfo",
    "Device",
    "DeviceClosed",
    "DeviceError",
    "DeviceEvent",
    "DeviceInfo",
    "DeviceNotFound",
    "DfuCommandType",
    "DfuFrame",
    "FlexConfResp",
    "FlexConfig",
    "FlexData",
    "FootStrike",
    "GaitAnalysisResult",
    "GaitPattern",
    "ImuConfResp",
    "ImuConfig",
    "ImuData",
    "ImuMode",
    "ImuSampleRate",
    "Message",
    "MessageParser",
    "MessageStream",
    "MsgType",
    "NotWritable",
    "OtaConfigResp",
    "OtaData",
    "OtaState",
    "PanicException",
    "Reconnect",
    "RequestTimeout",
    "SamplingRate",
    "StreamEnded",
    "StreamLagged",
    "TreadmillData",
    "TreadmillState",
    "TypedMessageStream",
    "decrypt",
    "did_receive_data",
    "encrypt",
    "get_device_info",
    "get_sdk_version",
    "open",
    "read_capture",
    "set_abnormal_event_callback",
    "set_gait_data_callback",
    "set_msg_resp_callback",
    "steps",
    "wrap_message",
]
