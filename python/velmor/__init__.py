"""velmor: an ASGI 3.0 web server with a native HTTP/1.1, HTTP/2 and WebSocket core."""

from velmor.config import Config

__version__ = "1.2.0"
__all__ = ["Config", "__version__"]
