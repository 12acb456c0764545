"""Shows the module at work: the frames it builds for the device."""

import logging

import stridekit

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")


def hexdump(frame: bytes) -> str:
    return " ".join(f"{b:02X}" for b in frame)


print(f"stridekit {stridekit.get_sdk_version()}")
print("wrap_message(b'abc'):   ", hexdump(stridekit.wrap_message(b"abc")))
print("get_device_info():      ", hexdump(stridekit.get_device_info()))
print("get_device_info() again:", hexdump(stridekit.get_device_info()))
