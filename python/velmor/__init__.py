"""velmor: an ASGI 3.0 web server with a native HTTP/1.1, HTTP/2 and WebSocket core."""

from velmor import error_log as _error_log  # noqa: F401  (sets up the "velmor.error" logger)
from velmor.config import Config

__version__ = "1.2.0"
__all__ = ["Config", "__version__"]
