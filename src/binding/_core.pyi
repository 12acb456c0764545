"""Host-side SDK of the sensor treadmill: frames, decodes and delivers the device's messages.

Type information for the native module ``stridekit._core``, which the package ``stridekit`` re-exports.
"""

import asyncio
from collections.abc import Callable, Sequence
from typing import ClassVar, TypeAlias, final

__version__: str

# Bytes may be passed as bytes, bytearray, memoryview or any sequence of ints
# 0 to 255; a str is refused.
_ByteData: TypeAlias = bytes | bytearray | memoryview | Sequence[int]

# func("", json_text)
_MsgRespCallback: TypeAlias = Callable[[str, str], object]
# func(timestamp, sport_runtime, sport_id, foot, pattern, gait_duration, step_load)
_GaitDataCallback: TypeAlias = Callable[[int, int, int, int, int, int, int], object]
# func(timestamp, sport_runtime, sport_id, abnormal_gait)
_AbnormalEventCallback: TypeAlias = Callable[[int, int, int, int], object]

class PanicException(BaseException):
    """An internal fault of the module (or an invalid MsgType value). Derives from
    BaseException, so ``except Exception`` does not catch it."""

class StreamLagged(RuntimeError):
    """A message stream's reader fell behind ("Lagged(N)"); the next await returns
    the oldest message still kept."""

    missed: int
    """N: the messages overwritten before the reader got them."""

class StreamEnded(RuntimeError):
    """The parser of a message stream is gone and every message was read
    ("Stream ended unexpectedly")."""

@final
class MsgType:
    """A device family. MsgType(value) takes the low eight bits of an integer."""

    Quill: ClassVar[MsgType]
    Tarn: ClassVar[MsgType]
    Vesper: ClassVar[MsgType]
    VesperV1_5: ClassVar[MsgType]
    Ember: ClassVar[MsgType]
    EmberV2: ClassVar[MsgType]
    Solace: ClassVar[MsgType]
    Pike: ClassVar[MsgType]
    Orb: ClassVar[MsgType]
    Lark: ClassVar[MsgType]
    Flint: ClassVar[MsgType]
    Hood: ClassVar[MsgType]
    Slate: ClassVar[MsgType]
    Mist: ClassVar[MsgType]
    Chime: ClassVar[MsgType]
    Halo: ClassVar[MsgType]
    Treadmill: ClassVar[MsgType]

    def __new__(cls, value: int) -> MsgType:
        """Raises PanicException for a value that names no family."""
    @property
    def int_value(self) -> int:
        """The family's numeric value."""
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class MessageParser:
    """A receive path of its own for one device: device_id names the device in every
    message, msg_type selects its frame layout (only MsgType.Treadmill frames are
    decoded)."""

    def __new__(cls, device_id: str, msg_type: MsgType) -> MessageParser: ...
    def receive_data(self, data: _ByteData) -> None:
        """Feed bytes received from the device; every frame they complete is decoded,
        delivered to the callbacks and published to this parser's streams before this
        returns. Never raises for bad device data; ValueError once the parser is closed."""
    @property
    def stats(self) -> dict[str, int]:
        """What this parser did with the bytes it was given: frames_delivered, crc_failures,
        decrypt_failures, decode_failures, frames_rejected, bytes_dropped."""
    def parse(self, data: _ByteData) -> list[bytes]:
        """Feed bytes as receive_data() does and return the messages they completed, in
        order, each the JSON text (bytes) of its stream envelope, as a stream yields it."""
    def close(self) -> None:
        """End this parser's message streams: `async for` stops once every message
        published before was read. Feeding a closed parser raises ValueError."""
    def __enter__(self) -> MessageParser: ...
    def __exit__(self, *exc_info: object) -> bool: ...
    def __aenter__(self) -> asyncio.Future[MessageParser]: ...
    def __aexit__(self, *exc_info: object) -> asyncio.Future[bool]: ...
    def start_message_stream(self) -> asyncio.Future[tuple[()]]:
        """Start logging every message received from now on (Debug records of the
        logger stridekit.proto.enums, written inside receive_data). Call inside a
        running event loop; the future resolves to () once the loop runs, and
        cancelling it before then stops that logging."""
    def message_stream(self) -> MessageStream:
        """An async iterator over this parser's messages, each the JSON text (bytes) of
        its stream envelope. Every stream gets every message: the first one those since
        the parser was made, a later one those from its call on."""

@final
class MessageStream:
    """An async iterator over the messages of a MessageParser, from
    MessageParser.message_stream()."""

    def __aiter__(self) -> MessageStream: ...
    def __anext__(self) -> asyncio.Future[bytes]:
        """The next message as JSON bytes. Raises StreamLagged("Lagged(N)") after N
        messages were missed, StopAsyncIteration once the parser was closed and every
        message read, StreamEnded("Stream ended unexpectedly") once the parser is gone
        without being closed and every message was read."""

def get_sdk_version() -> str:
    """The version of this SDK (the same as ``__version__``)."""

def get_device_info() -> bytes:
    """A link frame holding the device-information request, with the next request id."""

def did_receive_data(data: _ByteData) -> None:
    """Feed bytes received from the treadmill to the module's own parser; every frame
    they complete is delivered to the callbacks before this returns."""

def encrypt(plaintext: _ByteData) -> bytes:
    """12-byte nonce + ciphertext + 16-byte tag. Raises OSError on failure."""

def decrypt(ciphertext: _ByteData) -> bytes:
    """Decrypt ciphertext + 16-byte tag (no nonce). Raises OSError on failure."""

def wrap_message(payload: _ByteData) -> bytes:
    """A link frame (module 2 to module 1) carrying the payload unchanged."""

def set_gait_data_callback(func: _GaitDataCallback) -> None:
    """func(timestamp, sport_runtime, sport_id, foot, pattern, gait_duration, step_load)."""

def set_abnormal_event_callback(func: _AbnormalEventCallback) -> None:
    """func(timestamp, sport_runtime, sport_id, abnormal_gait)."""

def set_msg_resp_callback(func: _MsgRespCallback) -> None:
    """func("", json_text) for every decoded message."""
