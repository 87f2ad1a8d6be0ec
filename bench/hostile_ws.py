#!/usr/bin/env python3
"""Hostile WebSocket clients against velmor and uvicorn (its `websockets` implementation),
on 127.0.0.1, bounded in time.

1. Read-ahead: `--sessions` sessions (permessage-deflate) each send `--messages` messages
   that inflate to 16 MiB of zeros (about 70 KB each on the wire) to an application that
   accepts and never calls receive(), for 10 s, then leave. Printed: the serving
   process's RSS growth above its start (sampled every 50 ms: the peak, and 5 s after the
   clients left; the attack stops early once it passes `--limit-mib`), how many bytes the
   clients got into their sockets (the server's reading and the kernel's buffers) and the
   fresh `GET /` requests a second client timed meanwhile, one every 75 ms.
2. Frames that do no work: one session per runtime thread (`--flooders`) sends unsolicited
   PONG frames as fast as it can for `--flood-seconds`, reconnecting whenever the server
   closes it; meanwhile a fresh client times `GET /` on a new connection, again and again.
   Printed: the GET latency (median and worst), how many flood sessions the server closed,
   and the peak RSS.
3. A client gone with its read-ahead full (`gone-fin`, `gone-rst`): one session
   (permessage-deflate) sends the read-ahead attack's messages to the application that
   never receives, until the server has taken nothing for a second (its read-ahead and the
   socket buffers are full), reads what the server sent it, then closes its socket: with a
   FIN (which waits behind the bytes its system could not send), or with a RST (SO_LINGER
   0). The server's side of the connection is found before the close by its socket's inode
   (the /proc/net/tcp entry from the server's port to the client's); afterwards the script
   polls the serving process's descriptors (/proc/PID/fd) every 20 ms until none refers to
   that inode any more, which is when the server has closed its side. That works for both
   variants: after a RST the socket leaves the TCP tables at once, but its descriptor stays
   until the server closes it. Printed: the seconds from the client's close to the server's
   (or that it was still open after `--gone-wait` seconds), the bytes the client got into
   its socket, the serving process's RSS growth above its start (sampled every 50 ms: the
   peak, and at the end of the watch) and the fresh `GET /` requests a second client timed
   meanwhile, one every 75 ms on a new connection (median and worst, failures).

4. Endless messages (`endless`): `--endless-sessions` sessions each send one message as
   endless 1 MiB fragments to an application that echoes and so waits in receive() for
   the message's end, as fast as their sockets take them, for `--endless-seconds`; a
   session the server closes opens again. Beside them one session sends 1 MiB messages
   one after another and reads each echo, answering the server's pings. Printed: the
   echoes and their latency (median and worst), whether that session was dropped, how the
   server closed the endless sessions (close codes), the serving process's RSS growth above
   its start (the peak, and 5 s after the clients left) and the fresh `GET /` requests a
   second client timed meanwhile, one every 75 ms.

    .venv/bin/python bench/hostile_ws.py [--only velmor,uvicorn,read-ahead,pong-flood,...]
                                         [--velmor-python PATH] [--gone-wait 60]

`--velmor-python` runs velmor from another interpreter (e.g. an older build's .venv) so
that two builds can be compared.
"""

from __future__ import annotations

import argparse
import base64
import http.client
import multiprocessing
import os
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "autobahn"))
import driver  # noqa: E402  (the process wrapper)
import hostile_held_input as held  # noqa: E402  (the RSS sampler and the prober)
import http1_bench  # noqa: E402  (the serving process of a velmor command)

SERVERS = ("velmor", "uvicorn")
ATTACKS = ("read-ahead", "pong-flood", "gone-fin", "gone-rst", "endless")
MESSAGE_SIZE = 16 * 1024 * 1024


# ---- the application (served from this file) -------------------------------------------

async def app(scope, receive, send):
    """GET: 200 "ok". WebSocket /echo: accept, echo every message. Other WebSocket paths:
    accept, then never receive."""
    import asyncio

    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            await send({"type": message["type"] + ".complete"})
            if message["type"] == "lifespan.shutdown":
                return
    if scope["type"] == "http":
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "http.response.body", "body": b"ok"})
        return
    await receive()
    await send({"type": "websocket.accept"})
    if scope["path"] == "/echo":
        while True:
            message = await receive()
            if message["type"] != "websocket.receive":
                return
            if message.get("bytes") is not None:
                await send({"type": "websocket.send", "bytes": message["bytes"]})
            else:
                await send({"type": "websocket.send", "text": message["text"]})
    await asyncio.sleep(3600)


# ---- measurements ----------------------------------------------------------------------

def peak_rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))


def masked(opcode: int, payload: bytes, rsv1: bool = False, fin: bool = True) -> bytes:
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | (0x40 if rsv1 else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    key = os.urandom(4)
    mask = (key * (n // 4 + 1))[:n]
    body = (int.from_bytes(payload, "big") ^ int.from_bytes(mask, "big")).to_bytes(n, "big") if n else b""
    return head + key + body


def open_session(port: int, deflate: bool, timeout: float = 10.0, path: str = "/ws") -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    key = base64.b64encode(os.urandom(16)).decode()
    extension = "Sec-WebSocket-Extensions: permessage-deflate\r\n" if deflate else ""
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n{extension}\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("closed during the handshake")
        data += chunk
    if not data.startswith(b"HTTP/1.1 101"):
        raise OSError(f"refused: {data[:40]!r}")
    return sock


def read_ahead(port: int, pid: int, sessions: int, messages: int, seconds: float,
               limit_mib: int, after: float = 5.0) -> dict:
    """`sessions` sessions push `messages` deflated messages each for `seconds`, while the
    serving process's VmRSS is sampled (the attack stops early once it grows past
    `limit_mib`) and fresh `GET /` requests are timed; then the clients leave and RSS is
    read again `after` seconds later."""
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    compressed = (c.compress(bytes(MESSAGE_SIZE)) + c.flush(zlib.Z_SYNC_FLUSH))[:-4]
    frame = masked(2, compressed, rsv1=True)
    sent = [0] * sessions
    stop = threading.Event()
    start_kib = held.vm_kib(pid)
    sampler = held.Sampler(pid, start_kib + limit_mib * 1024, stop)
    prober = held.Prober(port, fresh_get)
    sampler.start()
    socks = [open_session(port, deflate=True) for _ in range(sessions)]
    prober.start()
    deadline = time.monotonic() + seconds

    def push(i: int) -> None:
        sock = socks[i]
        sock.settimeout(0.5)
        view = memoryview(frame * messages)
        while view and time.monotonic() < deadline and not stop.is_set():
            try:
                n = sock.send(view)
            except (socket.timeout, BlockingIOError):
                continue  # the server stopped reading: keep trying until the deadline
            except OSError:
                return
            sent[i] += n
            view = view[n:]

    threads = [threading.Thread(target=push, args=(i,)) for i in range(sessions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if not stop.is_set():
        time.sleep(1.0)  # what was read is inflated by now
    prober.done.set()
    prober.join()
    for sock in socks:
        sock.close()
    time.sleep(after)
    sampler.done.set()
    sampler.join()
    return {"peak_mib": (sampler.peak() - start_kib) / 1024,
            "after_mib": (held.vm_kib(pid) - start_kib) / 1024, "tripped": sampler.tripped,
            "sent_mb": sum(sent) / 1e6, "offered_mb": len(frame) * messages * sessions / 1e6,
            "gets": sorted(prober.latencies), "get_failures": prober.failures}


GET_TIMEOUT = 10.0


def get_latency(port: int) -> float:
    """Seconds until the head of a fresh GET / came back (GET_TIMEOUT when it did not)."""
    start = time.monotonic()
    try:
        return _get(port, start)
    except OSError:
        return GET_TIMEOUT


def _get(port: int, start: float) -> float:
    with socket.create_connection(("127.0.0.1", port), timeout=GET_TIMEOUT) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    return time.monotonic() - start


def pong_flood(port: int, pid: int, flooders: int, seconds: float) -> dict:
    pongs = masked(0xA, b"") * 8192
    stop = threading.Event()
    closed = [0]
    lock = threading.Lock()

    def flood() -> None:
        while not stop.is_set():
            try:
                sock = open_session(port, deflate=False, timeout=2.0)
            except OSError:
                time.sleep(0.05)
                continue
            with sock:
                sock.settimeout(0.5)
                try:
                    while not stop.is_set():
                        sock.sendall(pongs)
                except (socket.timeout, BlockingIOError):
                    continue
                except OSError:
                    with lock:
                        closed[0] += 1

    threads = [threading.Thread(target=flood) for _ in range(flooders)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    latencies = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        latencies.append(get_latency(port))
        time.sleep(0.05)
    stop.set()
    for t in threads:
        t.join()
    return {"get_median_ms": statistics.median(latencies) * 1000,
            "get_max_ms": max(latencies) * 1000, "gets": len(latencies),
            "flood_sessions_closed": closed[0], "peak_mib": peak_rss_kib(pid) / 1024}


def read_frame(sock: socket.socket, buf: bytearray) -> tuple[int, bytes] | None:
    """The server's next frame as (first byte, payload); None once it closed."""
    while True:
        if len(buf) >= 2:
            n, at = buf[1] & 0x7F, 2
            if n == 126:
                n, at = int.from_bytes(buf[2:4], "big"), 4
            elif n == 127:
                n, at = int.from_bytes(buf[2:10], "big"), 10
            if len(buf) >= at + n:
                found = (buf[0], bytes(buf[at:at + n]))
                del buf[:at + n]
                return found
        chunk = sock.recv(1 << 20)
        if not chunk:
            return None
        buf += chunk


class Watch:
    """The held-input attacks' memory sampler and fresh-GET prober, beside an attack."""

    def __init__(self, port: int, pid: int) -> None:
        self.sampler = held.Sampler(pid, 1 << 40, threading.Event())
        self.prober = held.Prober(port, fresh_get)
        self.start_kib = held.vm_kib(pid)

    def __enter__(self) -> "Watch":
        self.sampler.start()
        self.prober.start()
        return self

    def __exit__(self, *exc) -> None:
        self.prober.done.set()
        self.sampler.done.set()
        self.prober.join()
        self.sampler.join()

    def peak_mib(self) -> float:
        return (self.sampler.peak() - self.start_kib) / 1024

    def end_mib(self) -> float:
        samples = self.sampler.samples
        return ((samples[-1][1] if samples else self.start_kib) - self.start_kib) / 1024


def gets_text(latencies: list[float], failures: int) -> str:
    """The fresh GET / requests' line."""
    lat = sorted(latencies)
    if not lat:
        return f"no fresh GET / answered, {failures} failed"
    return (f"fresh GET / median {statistics.median(lat) * 1000:.1f} ms, worst "
            f"{lat[-1] * 1000:.1f} ms over {len(lat)} GETs, {failures} failed")


def endless_attacker(port: int, stop, codes) -> None:
    """One endless session after another until `stop`; the close code of each the server
    closed goes to `codes` (a process of its own, so that the attackers do not share the
    measuring process's interpreter lock)."""
    fragment = os.urandom(1 << 20)
    first = masked(0x2, fragment, fin=False)
    more = masked(0x0, fragment, fin=False)
    while not stop.is_set():
        try:
            sock = open_session(port, deflate=False, timeout=5.0, path="/echo")
        except OSError:
            time.sleep(0.05)
            continue
        with sock:
            try:
                sock.sendall(first)
                while not stop.is_set():
                    sock.sendall(more)
            except OSError:
                pass
            if stop.is_set():
                return
            code = "closed without a close frame"
            try:
                sock.settimeout(2.0)
                buf = bytearray()
                while (found := read_frame(sock, buf)) is not None:
                    if found[0] == 0x88:
                        code = str(int.from_bytes(found[1][:2], "big"))
                        break
            except OSError:
                pass
            codes.put(code)


def endless(port: int, pid: int, sessions: int, seconds: float, after: float = 5.0) -> dict:
    stop = multiprocessing.Event()
    queue = multiprocessing.Queue()
    attackers = [multiprocessing.Process(target=endless_attacker, args=(port, stop, queue))
                 for _ in range(sessions)]
    with Watch(port, pid) as watch:
        for a in attackers:
            a.start()
        latencies, dropped, codes = echo_beside(port, seconds, attackers, stop, queue)
        time.sleep(after)
    return {"echoes": len(latencies), "latencies": sorted(latencies), "dropped": dropped,
            "codes": codes, "peak_mib": watch.peak_mib(), "after_mib": watch.end_mib(),
            "gets": gets_text(watch.prober.latencies, watch.prober.failures)}


def echo_beside(port: int, seconds: float, attackers: list, stop, queue
                ) -> tuple[list[float], str | None, dict[str, int]]:
    """Echoes 1 MiB messages for `seconds` on one session, then stops the attackers; the
    echoes' latencies, how the session was dropped (None: never) and the attackers' close
    codes."""
    latencies: list[float] = []
    dropped = None
    try:
        sock = open_session(port, deflate=False, timeout=30.0, path="/echo")
        with sock:
            buf = bytearray()
            end = time.monotonic() + seconds
            i = 0
            while time.monotonic() < end and dropped is None:
                message = bytes([i % 256]) * (1 << 20)
                started = time.monotonic()
                sock.sendall(masked(0x2, message))
                while True:
                    try:
                        found = read_frame(sock, buf)
                    except OSError as e:
                        found, dropped = None, f"{type(e).__name__}"
                    if found is None:
                        dropped = dropped or "closed"
                        break
                    if found[0] == 0x88:
                        dropped = f"closed with {int.from_bytes(found[1][:2], 'big')}"
                        break
                    if found[0] == 0x89:
                        # A legitimate client answers the server's pings; without pongs the
                        # ping timeout ends the session after 40 s with the defaults.
                        sock.sendall(masked(0xA, found[1]))
                        continue
                    if found[0] == 0x82:
                        if found[1] != message:
                            dropped = "a wrong echo"
                        latencies.append(time.monotonic() - started)
                        break
                i += 1
    except OSError as e:
        dropped = f"{type(e).__name__} opening the session"
    finally:
        stop.set()
        codes: dict[str, int] = {}
        deadline = time.monotonic() + 30
        while any(a.is_alive() for a in attackers) or not queue.empty():
            try:
                code = queue.get(timeout=0.1)
            except Exception:  # queue.Empty
                if time.monotonic() > deadline:
                    break
                continue
            codes[code] = codes.get(code, 0) + 1
        for a in attackers:
            a.join(timeout=5)
            if a.is_alive():
                a.kill()
    return latencies, dropped, codes


def fresh_get(port: int) -> float | None:
    """Seconds until a fresh GET / was answered 200 in full; None when it failed."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=GET_TIMEOUT)
    try:
        conn.request("GET", "/")
        response = conn.getresponse()
        if response.status != 200 or response.read() != b"ok":
            return None
        return time.monotonic() - start
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()


def server_socket_inode(pid: int, server_port: int, client_port: int) -> int | None:
    """The inode of the server's socket of the connection from `client_port`, read from
    the TCP tables of the server's network namespace."""
    for table in ("tcp", "tcp6"):
        try:
            lines = Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, remote = fields[1], fields[2]
            if (int(local.rsplit(":", 1)[1], 16) == server_port
                    and int(remote.rsplit(":", 1)[1], 16) == client_port):
                return int(fields[9])
    return None


def holds_socket(pid: int, inode: int) -> bool:
    """Whether process `pid` still has a descriptor of the socket `inode`."""
    target = f"socket:[{inode}]"
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                return True
        except OSError:
            pass
    return False


def gone(port: int, pid: int, rst: bool, wait: float, fill_seconds: float = 15.0) -> dict:
    """One session fills the read-ahead, then leaves (FIN, or RST with `rst`); the seconds
    until the server closed its side, or None when it had not within `wait`."""
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    compressed = (c.compress(bytes(MESSAGE_SIZE)) + c.flush(zlib.Z_SYNC_FLUSH))[:-4]
    frames = masked(2, compressed, rsv1=True) * 8
    sock = open_session(port, deflate=True)
    client_port = sock.getsockname()[1]
    inode = None
    deadline = time.monotonic() + 5.0
    while inode is None and time.monotonic() < deadline:
        inode = server_socket_inode(pid, port, client_port)
        if inode is None or not holds_socket(pid, inode):
            inode = None
            time.sleep(0.02)
    if inode is None:
        sock.close()
        raise RuntimeError("the server's socket of the session was not found")
    sent = 0
    sock.settimeout(0.25)
    view = memoryview(frames)
    last_progress = time.monotonic()
    end = last_progress + fill_seconds
    while time.monotonic() - last_progress < 1.0 and time.monotonic() < end:
        try:
            n = sock.send(view)
        except (socket.timeout, BlockingIOError):
            continue
        except OSError:
            break  # the server closed the session: nothing left to wait for
        sent += n
        view = view[n:] or memoryview(frames)
        last_progress = time.monotonic()
    # What the server sent (its pings) is read first: a close with unread bytes would reset
    # the connection at once, where this client's close is to wait behind its unsent bytes.
    # (Half a second later, so that the close does not fall in step with the server's
    # writes, whatever their period.)
    time.sleep(0.5)
    sock.setblocking(False)
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass
    if rst:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    left = time.monotonic()
    sock.close()
    closed_after = None
    while time.monotonic() - left < wait:
        if not holds_socket(pid, inode):
            closed_after = time.monotonic() - left
            break
        time.sleep(0.02)
    return {"sent_mb": sent / 1e6, "closed_after_s": closed_after}


def server_command(name: str, port: int, velmor_python: str) -> list[str]:
    if name == "uvicorn":
        return [sys.executable, "-m", "uvicorn", "hostile_ws:app", "--host", "127.0.0.1",
                "--port", str(port), "--ws", "websockets", "--no-access-log", "--log-level",
                "warning"]
    return [velmor_python, "-m", "velmor", "hostile_ws:app", "--host", "127.0.0.1", "--port",
            str(port), "--no-access-log"]


def gone_line(name: str, attack: str, port: int, pid: int, wait: float) -> str:
    """Runs a gone attack with the memory sampler and the prober of the held-input attacks
    beside it; its line of results."""
    with Watch(port, pid) as watch:
        r = gone(port, pid, attack == "gone-rst", wait)
    gets = gets_text(watch.prober.latencies, watch.prober.failures)
    closed = (f"the server closed its side {r['closed_after_s']:.2f} s after the client's "
              f"{'RST' if attack == 'gone-rst' else 'FIN'}" if r["closed_after_s"] is not None
              else f"the server's side was still open {wait:g} s after the client left")
    return (f"{name:8} {attack}: read-ahead filled with {r['sent_mb']:.1f} MB, then the client "
            f"left: {closed}; RSS growth peak {watch.peak_mib():.0f} MiB, "
            f"at the end {watch.end_mib():.0f} MiB; {gets}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", default="",
                        help=f"servers and/or attacks ({', '.join(SERVERS + ATTACKS)})")
    parser.add_argument("--velmor-python", default=sys.executable)
    parser.add_argument("--sessions", type=int, default=4)
    parser.add_argument("--messages", type=int, default=40)
    parser.add_argument("--limit-mib", type=int, default=1536,
                        help="read-ahead: stop the attack once the server's RSS grew this much")
    parser.add_argument("--flooders", type=int, default=4, help="(one per runtime thread)")
    parser.add_argument("--flood-seconds", type=float, default=5.0)
    parser.add_argument("--endless-sessions", type=int, default=7)
    parser.add_argument("--endless-seconds", type=float, default=20.0)
    parser.add_argument("--gone-wait", type=float, default=60.0,
                        help="seconds to wait for the server to close a departed session")
    args = parser.parse_args(argv)
    only = {s.strip() for s in args.only.split(",") if s.strip()}
    if only - set(SERVERS) - set(ATTACKS):
        parser.error(f"--only: unknown names {sorted(only - set(SERVERS) - set(ATTACKS))}")
    servers = [s for s in SERVERS if not (only & set(SERVERS)) or s in only]
    attacks = [a for a in ATTACKS if not (only & set(ATTACKS)) or a in only]
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")]))
    log_dir = Path(tempfile.mkdtemp(prefix="velmor-hostile-ws-"))
    for name in servers:
        for attack in attacks:
            port = driver.free_port()
            cmd = server_command(name, port, args.velmor_python)
            with driver.Server(cmd, port, log_dir / f"{name}-{attack}.log") as server:
                server.wait_listening()
                # velmor serves from a child of the command it was started as.
                pid = http1_bench.velmor_server_pid(server.proc.pid)
                base = held.vm_kib(pid) / 1024
                if attack == "read-ahead":
                    r = read_ahead(port, pid, args.sessions, args.messages, 10.0, args.limit_mib)
                    gets = gets_text(r["gets"], r["get_failures"])
                    tripped = (f" (stopped at the {args.limit_mib} MiB limit)" if r["tripped"]
                               else "")
                    print(f"{name:8} read-ahead: {args.sessions} sessions x {args.messages} x 16 MiB "
                          f"deflated, never received: RSS growth peak {r['peak_mib']:.0f} MiB"
                          f"{tripped}, 5 s after the clients left {r['after_mib']:.0f} MiB "
                          f"(VmRSS at start {base:.0f} MiB); the clients got {r['sent_mb']:.1f} of "
                          f"{r['offered_mb']:.1f} MB into their sockets; {gets}", flush=True)
                elif attack.startswith("gone"):
                    print(gone_line(name, attack, port, pid, args.gone_wait), flush=True)
                elif attack == "endless":
                    r = endless(port, pid, args.endless_sessions, args.endless_seconds)
                    lat, gets = r["latencies"], r["gets"]
                    echoes = (f"{r['echoes']} echoes of 1 MiB, median {statistics.median(lat):.2f} s, "
                              f"worst {lat[-1]:.2f} s" if lat else "no echo")
                    print(f"{name:8} endless: {args.endless_sessions} sessions x endless 1 MiB "
                          f"fragments for {args.endless_seconds:g} s; beside them {echoes}, "
                          f"{'dropped: ' + r['dropped'] if r['dropped'] else 'never dropped'}; "
                          f"endless sessions closed by the server: {r['codes'] or 'none'}; RSS "
                          f"growth peak {r['peak_mib']:.0f} MiB, 5 s after {r['after_mib']:.0f} MiB; "
                          f"{gets}", flush=True)
                else:
                    r = pong_flood(port, pid, args.flooders, args.flood_seconds)
                    print(f"{name:8} pong flood: {args.flooders} sessions for {args.flood_seconds:g} s: "
                          f"fresh GET / median {r['get_median_ms']:.1f} ms, worst "
                          f"{r['get_max_ms']:.1f} ms over {r['gets']} GETs; flood sessions "
                          f"closed by the server {r['flood_sessions_closed']}; peak RSS "
                          f"{r['peak_mib']:.0f} MiB", flush=True)
    print(f"server logs: {log_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
