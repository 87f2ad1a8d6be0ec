"""Opening the listening sockets the native core serves.

The host opens every socket itself and hands the descriptors over; `bind` then holds the
real address of each (so port 0 shows the port the kernel picked).
"""

from __future__ import annotations

import errno
import os
import socket
import stat
from dataclasses import dataclass

__all__ = ["Listener", "open_tcp", "open_unix", "adopt_fd", "bind_entry"]

BACKLOG = 2048


@dataclass
class Listener:
    sock: socket.socket
    entry: str  # the `bind` text of this listener
    is_unix: bool
    from_fd: bool = False

    def fileno(self) -> int:
        return self.sock.fileno()


def bind_entry(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def open_tcp(host: str, port: int) -> Listener:
    infos = socket.getaddrinfo(host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    if not infos:
        raise OSError(f"cannot resolve {host!r}")
    family, socktype, proto, _, addr = infos[0]
    sock = socket.socket(family, socktype, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(addr)
        sock.listen(BACKLOG)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    bound_host, bound_port = sock.getsockname()[:2]
    return Listener(sock, bind_entry(bound_host, bound_port), is_unix=False)


def _socket_in_use(path: str) -> bool:
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
    except OSError:
        return False
    finally:
        probe.close()
    return True


def open_unix(path: str) -> Listener:
    # A stale socket file from an earlier run would make bind fail: remove it, but only when
    # it is a socket and nothing listens on it any more.
    try:
        if stat.S_ISSOCK(os.stat(path).st_mode):
            if _socket_in_use(path):
                raise OSError(errno.EADDRINUSE, "in use by another server")
            os.unlink(path)
    except FileNotFoundError:
        pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.bind(path)
        sock.listen(BACKLOG)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return Listener(sock, f"unix:{path}", is_unix=True)


def adopt_fd(fd: int) -> Listener:
    sock = socket.socket(fileno=fd)
    if sock.type != socket.SOCK_STREAM:
        sock.detach()
        raise OSError(f"descriptor {fd} is not a stream socket")
    sock.setblocking(False)
    return Listener(sock, f"fd://{fd}", is_unix=sock.family == socket.AF_UNIX, from_fd=True)
