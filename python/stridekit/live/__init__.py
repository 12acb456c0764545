"""The live view: ``stridekit-live URL [URL ...]`` serves a web page that shows
treadmills as they run, side by side (see ``stridekit-live --help``).

Needs aiohttp and plotly (``pip install 'stridekit[live]'``); the page loads
nothing from the network: its scripts, plotly.js included, come from this
machine.
"""

from ._view import CADENCE_STEPS, SERIES, DeviceView

__all__ = ["CADENCE_STEPS", "SERIES", "DeviceView"]
