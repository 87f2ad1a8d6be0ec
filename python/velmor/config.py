"""Server configuration.

`Config` holds every setting the native core reads. The core validates the values itself
(with exact error messages) each time a server starts or the banner is printed; this class
only supplies documented defaults and a readable place to set them.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field, fields
from typing import Optional

__all__ = ["Config", "CONFIG_DOCS"]


def _default_threads() -> int:
    # The Python event loop, not the network threads, is the limit under load. A few
    # network threads keep it fed; more only add cross-thread wake-ups (measured: 2-4
    # threads serve a hello-world app 25% faster than 8 on an 8-core machine).
    return max(1, min(os.cpu_count() or 1, 4))


@dataclass
class Config:
    """Settings of one velmor server. Sizes are bytes, durations seconds (floats).

    For the limits, None or 0 means "no limit", with two exceptions:
    `websocket_max_message_size=None` takes the value of `max_request_body_size` (so it is
    unlimited only when that is), while 0 means no limit; and `max_concurrent_streams`,
    which the server announces to HTTP/2 clients, must be at least 1 (below that no stream
    could be opened, so smaller values are refused). For the optional timeouts, 0 turns
    them off.
    """

    # Listeners: filled in by the host from --host/--port, --uds and --fd. Each entry is
    # "host:port", "[v6-host]:port", "unix:PATH" or "fd://N".
    bind: list[str] = field(default_factory=list)
    _bind_fd_is_unix: list[bool] = field(default_factory=list)

    access_log: bool = True
    root_path: str = ""
    http1: bool = True

    max_request_body_size: Optional[int] = None
    limit_request_head_size: Optional[int] = 65536
    limit_request_line: Optional[int] = 8192
    limit_request_fields: Optional[int] = 100
    limit_request_field_size: Optional[int] = 8190

    max_concurrent_streams: int = 100
    h2_max_header_list_size: Optional[int] = 65536
    h2_max_header_block_size: Optional[int] = None
    h2_max_inbound_frame_size: int = 16384

    timeout_graceful_shutdown: float = 30.0
    timeout_keep_alive: float = 5.0
    timeout_request_header: float = 10.0
    timeout_request_body_idle: float = 30.0
    timeout_handshake: float = 10.0

    limit_concurrency: Optional[int] = None
    limit_connections: Optional[int] = None
    max_requests: Optional[int] = None
    runtime_threads: int = field(default_factory=_default_threads)

    websocket_max_message_size: Optional[int] = 16 * 1024 * 1024
    websocket_per_message_deflate: bool = True
    websocket_ping_interval: float = 20.0
    websocket_ping_timeout: float = 20.0

    proxy_headers: bool = True
    forwarded_allow_ips: list[str] = field(default_factory=lambda: ["127.0.0.1", "::1"])
    proxy_protocol: str = "off"

    response_headers: list[str] = field(default_factory=list)
    server_header: bool = True
    date_header: bool = True

    @classmethod
    def option_names(cls) -> list[str]:
        """The settings a user may set (everything but the host-managed bind lists)."""
        return [f.name for f in fields(cls) if not f.name.startswith("_") and f.name != "bind"]


# One line of help per setting, shown by `velmor --help` next to the default.
CONFIG_DOCS = {
    "access_log": "write one access-log line per request to standard error",
    "root_path": "the ASGI root_path of every request (the mount point behind a proxy)",
    "http1": "accept HTTP/1.1; with --no-http1 only HTTP/2 with prior knowledge is served",
    "max_request_body_size": "largest request body in bytes (0: no limit)",
    "limit_request_head_size": "largest HTTP/1.1 request head in bytes (0: no limit)",
    "limit_request_line": "longest HTTP/1.1 request line in bytes (0: no limit)",
    "limit_request_fields": "most HTTP/1.1 header lines in a request (0: no limit)",
    "limit_request_field_size": "longest HTTP/1.1 header line in bytes (0: no limit)",
    "max_concurrent_streams": "HTTP/2 streams a client may open at once (at least 1)",
    "h2_max_header_list_size": "largest HTTP/2 header list in bytes (0: no limit)",
    "h2_max_header_block_size": "largest encoded HTTP/2 header block in bytes (0: no limit)",
    "h2_max_inbound_frame_size": "largest HTTP/2 frame the server accepts (16384..16777215)",
    "timeout_graceful_shutdown": "seconds open requests, HTTP/2 streams and WebSocket apps get on shutdown or reload",
    "timeout_keep_alive": "seconds an idle HTTP/1.1 connection is kept open (0: forever)",
    "timeout_request_header": "seconds allowed for a request head: HTTP/1.1, between reads of it; HTTP/2, for a whole header block from its first frame (0: off)",
    "timeout_request_body_idle": "seconds allowed between reads of a request body (0: off)",
    "timeout_handshake": "seconds allowed for the PROXY header, protocol detection and WebSocket handshake",
    "limit_concurrency": "requests and WebSocket sessions handled at once; more get 503 (0: no limit)",
    "limit_connections": "open connections; accepting pauses at the limit (0: no limit)",
    "max_requests": "requests after which the server retires gracefully (0: never)",
    "runtime_threads": "network threads of the process (fixed by the first server started)",
    "websocket_max_message_size": "largest WebSocket message in bytes (0: no limit)",
    "websocket_per_message_deflate": "negotiate permessage-deflate compression",
    "websocket_ping_interval": "seconds between server pings (0: no pings)",
    "websocket_ping_timeout": "seconds to wait for a pong (0: no timeout)",
    "proxy_headers": "honour Forwarded / X-Forwarded-* headers from trusted peers",
    "forwarded_allow_ips": "comma-separated trusted peers: addresses, networks, 'unix' or '*'",
    "proxy_protocol": "PROXY protocol header required on every connection: off, v1 or v2",
    "response_headers": "extra 'name: value' header on every response (repeatable)",
    "server_header": "add 'server: velmor' when the application sent none",
    "date_header": "add a 'date' header when the application sent none",
}
