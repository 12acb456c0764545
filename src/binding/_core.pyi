"""Host-side SDK of the sensor treadmill: frames, decodes and delivers the device's messages.

Type information for the native module ``stridekit._core``, which the package ``stridekit`` re-exports.
"""

import asyncio
import enum
from collections.abc import Callable, Sequence
from typing import Any, ClassVar, Literal, TypeAlias, final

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
    def receive_data(self, data: _ByteData, *, received_at: float | None = None) -> None:
        """Feed bytes received from the device; every frame they complete is decoded,
        delivered to the callbacks and published to this parser's streams before this
        returns. received_at (seconds since the epoch) is stamped on every message they
        complete. Never raises for bad device data; ValueError once the parser is closed."""
    @property
    def stats(self) -> dict[str, int]:
        """What this parser did with the bytes it was given, as a new dict of counts:

        - bytes: bytes fed to it;
        - frames: frames found whose CRC matched (delivered, or refused after the check);
        - messages: messages delivered (gait results, whole messages and DFU frames);
          frames_delivered is the same count;
        - crc_failures: frames whose CRC did not match;
        - decrypt_failures, decode_failures: frames whose payload could not be decrypted,
          or decoded; frames_rejected: any other frame refused after its CRC check;
        - bytes_skipped: bytes passed over, as garbage between frames or in frames that
          failed (what was fed is bytes_skipped plus the bytes of delivered frames plus
          what waits for the rest of a frame); bytes_dropped is the same count;
        - msg_id_gaps: messages lost on the way, counted by msg_id (a whole message's, or
          a gait result's own): between two consecutive messages numbered a and then
          b > a, b - a - 1 are missing. A smaller number than the last (the device
          restarted) or the same one adds nothing and counting goes on from it; messages
          without a number (msg_id 0, and DFU frames) are passed over.
        """
    def parse(self, data: _ByteData, *, received_at: float | None = None) -> list[bytes]:
        """Feed bytes as receive_data() does and return the messages they completed, in
        order, each the JSON text (bytes) of its stream envelope, as a stream yields it."""
    def parse_messages(self, data: _ByteData, *, received_at: float | None = None) -> list[Message]:
        """Feed bytes as receive_data() does and return the messages they completed, in
        order, as typed messages stamped with received_at. Unlike parse(), a message
        holding an enumeration value without a name is returned too."""
    def messages(self) -> TypedMessageStream:
        """An async iterator over this parser's messages as typed messages, with the fan-out
        and end of message_stream(): the first stream of a parser (of either kind) gets
        every message since the parser was made, a later one those from its call on."""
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

@final
class TypedMessageStream:
    """An async iterator over the messages of a MessageParser as typed messages, from
    MessageParser.messages()."""

    def __aiter__(self) -> TypedMessageStream: ...
    def __anext__(self) -> asyncio.Future[Message]:
        """The next message. Raises StreamLagged, StopAsyncIteration and StreamEnded as
        MessageStream does."""

# ---- Enumerations: IntEnum classes named as in proto/treadmill.proto ----------------

class DeviceEvent(enum.IntEnum):
    EVENT_UNSPECIFIED = 0
    HARDWARE_ERR = 1
    CALIBRATE_IMU_OK = 2
    CALIBRATE_IMU_FAIL = 3

class FootStrike(enum.IntEnum):
    FOOT_STRIKE_UNSPECIFIED = 0
    LEFT_FOOT = 1
    RIGHT_FOOT = 2

class GaitPattern(enum.IntEnum):
    GAIT_PATTERN_UNSPECIFIED = 0
    WALK = 1
    RUN = 2

class AbnormalGait(enum.IntEnum):
    ABNORMAL_GAIT_UNSPECIFIED = 0
    NO_LOAD = 1
    HANDRAIL_SUPPORTED = 2
    UNILATERAL_DRAGGING = 3

class OtaState(enum.IntEnum):
    NONE = 0
    DOWNLOADING = 1
    DOWNLOAD_FINISHED = 2
    REBOOTING = 3
    REBOOTED = 4
    ABORT = 5

class ImuMode(enum.IntEnum):
    NOT_SET = 0
    ACC = 1
    GYRO = 2
    ACC_GYRO = 3
    EULER = 4

class ImuSampleRate(enum.IntEnum):
    IMU_SR_UNSPECIFIED = 0
    IMU_SR_OFF = 1
    IMU_SR_25 = 2
    IMU_SR_50 = 3
    IMU_SR_100 = 4
    IMU_SR_90 = 5
    IMU_SR_200 = 6
    IMU_SR_400 = 7

class SamplingRate(enum.IntEnum):
    SAMPLING_RATE_NONE = 0
    SAMPLING_RATE_OFF = 1
    SAMPLING_RATE_25 = 2
    SAMPLING_RATE_50 = 3
    SAMPLING_RATE_100 = 4
    SAMPLING_RATE_200 = 5
    SAMPLING_RATE_270 = 6

class ConfigError(enum.IntEnum):
    CONFIG_ERR_SUCCESS = 0
    CONFIG_ERR_HARDWARE = 1
    CONFIG_ERR_PARAMETER = 2
    CONFIG_ERR_UNKNOWN = 3

class TreadmillState(enum.IntEnum):
    ST_INVALID = 0
    ST_STOP = 1
    ST_RUN = 2
    ST_DECAY = 3

class DfuCommandType(enum.IntEnum):
    """The command of a DFU frame, by its wire value."""

    StartTransfer = 0x23
    TransferData = 0x24
    FinishTransfer = 0x25
    SetDfuMode = 0x41
    GetFirmwareInfo = 0x42

# ---- Typed messages ---------------------------------------------------------------------
# Read-only views of the messages of proto/treadmill.proto, fields by their schema names.
# An enumeration field gives its member, or a plain int for a value without a name.
# Floats are the numbers their JSON text writes (67.3, not 67.30000305175781).

@final
class DeviceInfo:
    @property
    def serial_number(self) -> str: ...
    @property
    def firmware_revision(self) -> str: ...

@final
class DebugInfo:
    @property
    def current_range(self) -> float: ...
    @property
    def acc_range(self) -> float: ...
    @property
    def gyro_range(self) -> float: ...

@final
class GaitAnalysisResult:
    @property
    def msg_id(self) -> int: ...
    @property
    def timestamp(self) -> int: ...
    @property
    def foot(self) -> FootStrike | int: ...
    @property
    def pattern(self) -> GaitPattern | int: ...
    @property
    def gait_duration(self) -> int: ...
    @property
    def sport_id(self) -> int: ...
    @property
    def dbg_data(self) -> DebugInfo | None: ...
    @property
    def sport_runtime(self) -> int: ...
    @property
    def step_load(self) -> float: ...
    @property
    def abnormal_gait(self) -> AbnormalGait | int: ...

@final
class OtaConfigResp:
    @property
    def state(self) -> OtaState | int: ...
    @property
    def offset(self) -> int: ...

@final
class OtaData:
    @property
    def offset(self) -> int: ...
    @property
    def data(self) -> bytes: ...
    @property
    def finished(self) -> bool: ...

@final
class ImuData:
    @property
    def seq_num(self) -> int: ...
    @property
    def acc_raw_data(self) -> bytes: ...
    @property
    def gyro_raw_data(self) -> bytes: ...
    @property
    def eular_raw_data(self) -> tuple[float, ...]: ...
    @property
    def acc_correction_data(self) -> tuple[float, ...]: ...
    @property
    def gyro_correction_data(self) -> tuple[float, ...]: ...

@final
class ImuConfig:
    @property
    def imu_mode(self) -> ImuMode | int: ...
    @property
    def imu_sr(self) -> ImuSampleRate | int: ...

@final
class ImuConfResp:
    @property
    def error(self) -> ConfigError | int: ...
    @property
    def config(self) -> ImuConfig | None: ...
    @property
    def acc_coefficient(self) -> float: ...
    @property
    def gyro_coefficient(self) -> float: ...

@final
class FlexData:
    @property
    def error(self) -> ConfigError | int: ...
    @property
    def seq_num(self) -> int: ...
    @property
    def channel_adc_value(self) -> tuple[bytes, ...]: ...

@final
class FlexConfig:
    @property
    def sample_rate(self) -> SamplingRate | int: ...

@final
class FlexConfResp:
    @property
    def error(self) -> ConfigError | int: ...
    @property
    def config(self) -> FlexConfig | None: ...

@final
class TreadmillData:
    @property
    def msg_id(self) -> int: ...
    @property
    def st(self) -> TreadmillState | int: ...
    @property
    def target_speed(self) -> int: ...
    @property
    def real_speed(self) -> int: ...
    @property
    def gradient(self) -> int: ...

@final
class AmpsData:
    @property
    def error(self) -> ConfigError | int: ...
    @property
    def seq_num(self) -> int: ...
    @property
    def amps_value(self) -> tuple[bytes, ...]: ...

@final
class DfuFrame:
    """A firmware-update (DFU) frame the device sent."""

    @property
    def header(self) -> int: ...
    @property
    def cmd_type(self) -> DfuCommandType | int: ...
    @property
    def length(self) -> int: ...
    @property
    def data(self) -> bytes: ...
    @property
    def checksum(self) -> int: ...

@final
class Message:
    """A message received from the device, typed: the SensorApp fields by their schema
    names (None when absent); a gait-result item (kind "AnalysisResult") gives its result
    as ga_result and its msg_id, a DFU frame (kind "DfuFrame") is dfu_frame and has no
    msg_id. Immutable; equal to another of the same kind, content, device_id and
    received_at."""

    @property
    def kind(self) -> Literal["SensorApp", "AnalysisResult", "DfuFrame"]: ...
    @property
    def device_id(self) -> str:
        """The device id of the parser that received it."""
    @property
    def received_at(self) -> float | None:
        """Seconds since the epoch, as given by whoever fed its bytes; None when not given."""
    @property
    def json(self) -> bytes:
        """The JSON text of its stream envelope, as message_stream() yields it. Raises
        RuntimeError("Failed to render message: Invalid variant N") for a message holding
        an enumeration value without a name."""
    def to_dict(self) -> dict[str, Any]:
        """Equal to json.loads(self.json)."""
    @property
    def msg_id(self) -> int | None: ...
    @property
    def device_info(self) -> DeviceInfo | None: ...
    @property
    def device_evt(self) -> DeviceEvent | int | None: ...
    @property
    def ga_result(self) -> GaitAnalysisResult | None: ...
    @property
    def ota_resp(self) -> OtaConfigResp | None: ...
    @property
    def ota_data(self) -> OtaData | None: ...
    @property
    def imu_data(self) -> ImuData | None: ...
    @property
    def imu_resp(self) -> ImuConfResp | None: ...
    @property
    def flex_data(self) -> FlexData | None: ...
    @property
    def flex_resp(self) -> FlexConfResp | None: ...
    @property
    def tm_data(self) -> TreadmillData | None: ...
    @property
    def amps_data(self) -> AmpsData | None: ...
    @property
    def dfu_frame(self) -> DfuFrame | None: ...
    def __hash__(self) -> int: ...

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
