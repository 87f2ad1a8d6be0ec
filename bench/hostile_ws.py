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

5. Departed beside parked uploads (`gone-beside-park`, velmor only: the uploads are HTTP/2,
   which uvicorn does not serve): `--park-connections` HTTP/2 connections of parked uploads
   (bench/hostile_held_input.py's `h2-park` client, `POST /park` to an application that
   never reads) run for `--park-warmup` seconds, which brings the process to its bound on
   held input, and on until the end. Then `--gone-sessions` sessions (no compression) each
   send `--gone-message-mib` MiB messages to the application that never receives until
   the server has taken nothing for a second, and leave as `--gone-close` says (`rst`: a
   RST, SO_LINGER 0; `fin`: a FIN behind the bytes their system could not send). Each
   session's server socket is found and watched as in `gone-rst`, one listing of the
   serving process's descriptors every 20 ms serving all of them, for `--gone-wait`
   seconds after its client left. Printed: the RSS growth the parked uploads made and
   their DATA, how many sessions were opened and their sockets found, how many of those
   the server closed, the seconds from each client's close to the server's (median, p95,
   worst) and how many were still open, the serving process's RSS growth (peak and at the
   end) and the fresh `GET /` requests timed meanwhile. `--park-connections 0` runs the
   same sessions alone, for comparison. `--park-starve` makes each parked connection first
   open a `POST /upload` that its application reads and on which it never sends
   (hostile_held_input.py's `h2-starve`): a starving stream lets its connection take more
   than the bound, up to the process's credit limit, and these sessions' messages for
   applications that never receive take the process on to its limit, past which it sheds
   the largest sessions. A session the server closed before its client left
   is counted by the close code the client read from it (1009, 1008) before leaving.

6. Applications that outlive their session (`outliving`): `--outliving-clients` clients,
   spread over four processes, each open a session of `/spin` (an application that accepts,
   then sends without end, catching the OSError that send() raises once the session is over
   and sending again, and never receives), reset it (SO_LINGER 0) as soon as the 101 came,
   and open the next, for `--outliving-seconds`; velmor runs with
   `--timeout-graceful-shutdown` `--outliving-grace`. Beside them one session echoes
   1 MiB messages and fresh `GET /` requests are timed. Printed: the sessions the clients
   opened, the echoes (and whether that session was dropped), the serving process's peak
   RSS (VmHWM) and its RSS and the `/spin` applications still running `--outliving-grace`
   + 3 s after the clients stopped, and the serving process's CPU in the second after
   that: an application the server never cancels keeps spinning for nobody.

    .venv/bin/python bench/hostile_ws.py [--only velmor,uvicorn,read-ahead,pong-flood,...]
                                         [--velmor-python PATH] [--gone-wait 60]
                                         [--gone-sessions 200] [--gone-message-mib 1]
                                         [--gone-close rst|fin] [--park-connections 8]
                                         [--park-warmup 3] [--park-starve]
                                         [--outliving-clients 1000] [--outliving-seconds 5]
                                         [--outliving-grace 2]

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
import types
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "autobahn"))
import driver  # noqa: E402  (the process wrapper)
import hostile_held_input as held  # noqa: E402  (the RSS sampler and the prober)

SERVERS = ("velmor", "uvicorn")
ATTACKS = ("read-ahead", "pong-flood", "gone-fin", "gone-rst", "endless", "gone-beside-park",
           "outliving")
MESSAGE_SIZE = 16 * 1024 * 1024


# ---- the application (served from this file) -------------------------------------------

SPINNING = 0  # /spin applications running

async def app(scope, receive, send):
    """HTTP /park?SECONDS: sleeps SECONDS (default 60) without ever calling receive(), then
    answers "ok" (the parked uploads of bench/hostile_held_input.py); /readonce?SECONDS: takes
    one receive(), then sleeps as /park does; /upload[?delay=SECONDS]: sleeps that long (by
    default not at all), then reads its body and answers "ok"; /running: the number of /spin
    applications running; other HTTP paths: 200 "ok". WebSocket /echo: accept, echo every
    message; /spin: accept, then send for ever, an OSError caught and the send tried again.
    Other WebSocket paths: accept, then never receive."""
    import asyncio

    global SPINNING

    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            await send({"type": message["type"] + ".complete"})
            if message["type"] == "lifespan.shutdown":
                return
    if scope["type"] == "http":
        if scope["path"] == "/running":
            await send({"type": "http.response.start", "status": 200, "headers": []})
            await send({"type": "http.response.body", "body": str(SPINNING).encode()})
            return
        try:
            if scope["path"] in ("/park", "/readonce"):
                # Whatever body the client sends stays with the server: the parked uploads
                # that keep the process at its bound on held input (after one piece taken).
                if scope["path"] == "/readonce":
                    await receive()
                await asyncio.sleep(float(scope["query_string"] or 60))
            elif scope["path"] == "/upload":
                # Waits for a body that never comes (--park-starve): a starving stream, for
                # which its connection may take more than the bound. Or an honest upload.
                query = scope["query_string"].decode()
                if query.startswith("delay="):
                    await asyncio.sleep(float(query[len("delay="):]))
                while True:
                    message = await receive()
                    if message["type"] != "http.request":
                        return
                    if not message.get("more_body"):
                        break
            await send({"type": "http.response.start", "status": 200,
                        "headers": [(b"content-type", b"text/plain")]})
            await send({"type": "http.response.body", "body": b"ok"})
        except OSError:
            pass  # a parked upload's client has gone, as the attack's clients do
        return
    await receive()
    await send({"type": "websocket.accept"})
    if scope["path"] == "/spin":
        SPINNING += 1
        try:
            while True:
                try:
                    await send({"type": "websocket.send", "bytes": b"x"})
                except OSError:
                    pass
        finally:
            SPINNING -= 1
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


OUTLIVING_PROCESSES = 4
UPGRADE = (b"GET /spin HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def outliving_attacker(port: int, clients: int, stop, opened) -> None:
    """`clients` sessions at a time, each reset as soon as its 101 came and opened again,
    until `stop`; the sessions opened go to `opened`."""
    import asyncio

    async def client(count: list[int]) -> None:
        while not stop.is_set():
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", port), 5)
            except (OSError, asyncio.TimeoutError):
                await asyncio.sleep(0.05)
                continue
            try:
                writer.write(UPGRADE)
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
                if head.startswith(b"HTTP/1.1 101"):
                    count[0] += 1
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                pass
            sock = writer.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()

    async def run() -> None:
        count = [0]
        await asyncio.gather(*(client(count) for _ in range(clients)))
        opened.put(count[0])

    asyncio.run(run())


def running_spinners(port: int) -> int | None:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=GET_TIMEOUT)
    try:
        conn.request("GET", "/running")
        return int(conn.getresponse().read())
    except (OSError, http.client.HTTPException, ValueError):
        return None
    finally:
        conn.close()


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def outliving(port: int, pid: int, clients: int, seconds: float, grace: float) -> dict:
    stop = multiprocessing.Event()
    queue = multiprocessing.Queue()
    shares = [clients // OUTLIVING_PROCESSES + (i < clients % OUTLIVING_PROCESSES)
              for i in range(OUTLIVING_PROCESSES)]
    attackers = [multiprocessing.Process(target=outliving_attacker, args=(port, n, stop, queue))
                 for n in shares if n > 0]
    with Watch(port, pid) as watch:
        for a in attackers:
            a.start()
        # echo_beside stops the attackers; their counts come back on the queue as codes.
        latencies, dropped, opened = echo_beside(port, seconds, attackers, stop, queue)
        time.sleep(grace + 3)
        running = running_spinners(port)
        before = cpu_seconds(pid)
        time.sleep(1.0)
        idle_cpu = cpu_seconds(pid) - before
    return {"opened": sum(int(k) * v for k, v in opened.items()), "echoes": len(latencies),
            "dropped": dropped, "peak_mib": peak_rss_kib(pid) / 1024,
            "after_mib": held.vm_kib(pid) / 1024, "running": running, "cpu": idle_cpu,
            "gets": gets_text(watch.prober.latencies, watch.prober.failures)}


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


def serving_pid(server: driver.Server, port: int, name: str = "velmor",
                timeout: float = 30.0) -> int:
    """The process that serves for the listening `server` named `name` (a velmor command's
    child, hypercorn's worker, uvicorn itself), once it answers a GET /: the velmor command
    listens before it starts the child that serves, and a busy machine can keep that child
    from starting for a while."""
    deadline = time.monotonic() + timeout
    while fresh_get(port) is None:
        if server.proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"{name} did not answer GET /:\n{server.log_tail()}")
        time.sleep(0.1)
    return held.serving_pid(types.SimpleNamespace(proc=server.proc, name=name))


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


def socket_inodes(pid: int) -> set[int]:
    """The inodes of the sockets process `pid` has descriptors of."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return set()
    inodes = set()
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def holds_socket(pid: int, inode: int) -> bool:
    """Whether process `pid` still has a descriptor of the socket `inode`."""
    return inode in socket_inodes(pid)


def find_server_socket(pid: int, port: int, client_port: int, timeout: float = 5.0) -> int | None:
    """The inode of the server's socket of the connection from `client_port`, once the
    serving process holds a descriptor of it (None when it did not within `timeout`)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        inode = server_socket_inode(pid, port, client_port)
        if inode is not None and holds_socket(pid, inode):
            return inode
        time.sleep(0.02)
    return None


def fill_until_stalled(sock: socket.socket, frames: bytes, fill_seconds: float = 15.0
                       ) -> tuple[int, bool]:
    """Sends `frames` again and again until the server has taken nothing for a second (or
    `fill_seconds` passed): the bytes sent, and whether the server closed the session
    first."""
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
            return sent, True  # nothing left to wait for
        sent += n
        view = view[n:] or memoryview(frames)
        last_progress = time.monotonic()
    return sent, False


def leave(sock: socket.socket, rst: bool, got: bytearray | None = None) -> float:
    """Closes a session's socket, with a RST (SO_LINGER 0) when `rst`, else with a FIN that
    waits behind whatever the client's system could not send; the moment of the close.
    What the server had sent is added to `got`, when given."""
    # What the server sent (its pings) is read first: a close with unread bytes would reset
    # the connection at once, where this client's close is to wait behind its unsent bytes.
    # (Half a second later, so that the close does not fall in step with the server's
    # writes, whatever their period.)
    time.sleep(0.5)
    sock.setblocking(False)
    try:
        while chunk := sock.recv(65536):
            if got is not None:
                got += chunk
    except OSError:
        pass
    if rst:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    left = time.monotonic()
    sock.close()
    return left


def gone(port: int, pid: int, rst: bool, wait: float, fill_seconds: float = 15.0) -> dict:
    """One session fills the read-ahead, then leaves (FIN, or RST with `rst`); the seconds
    until the server closed its side, or None when it had not within `wait`."""
    c = zlib.compressobj(1, zlib.DEFLATED, -15)
    compressed = (c.compress(bytes(MESSAGE_SIZE)) + c.flush(zlib.Z_SYNC_FLUSH))[:-4]
    frames = masked(2, compressed, rsv1=True) * 8
    sock = open_session(port, deflate=True)
    inode = find_server_socket(pid, port, sock.getsockname()[1])
    if inode is None:
        sock.close()
        raise RuntimeError("the server's socket of the session was not found")
    sent, _ = fill_until_stalled(sock, frames, fill_seconds)
    left = leave(sock, rst)
    closed_after = None
    while time.monotonic() - left < wait:
        if not holds_socket(pid, inode):
            closed_after = time.monotonic() - left
            break
        time.sleep(0.02)
    return {"sent_mb": sent / 1e6, "closed_after_s": closed_after}


def server_command(name: str, port: int, velmor_python: str, *velmor_args: str) -> list[str]:
    if name == "uvicorn":
        return [sys.executable, "-m", "uvicorn", "hostile_ws:app", "--host", "127.0.0.1",
                "--port", str(port), "--ws", "websockets", "--no-access-log", "--log-level",
                "warning"]
    return [velmor_python, "-m", "velmor", "hostile_ws:app", "--host", "127.0.0.1", "--port",
            str(port), "--no-access-log", *velmor_args]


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


# Streams of each parked HTTP/2 connection: hostile_held_input.py's h2-park default.
PARK_STREAMS = 100


def departing_session(port: int, pid: int, frame: bytes, rst: bool, state: dict) -> None:
    """One session of gone-beside-park: opens, finds the server's socket of it, sends `frame`
    again and again until the server has taken nothing for a second, then leaves. What
    happened goes to `state`: "inode" (None when not found), "sent", "ended_first" (the
    server closed the session before the client left), "left" (the moment of the close),
    "close_code" (that of the close the server had sent before the client left, else None),
    or "error" when the session was not opened."""
    try:
        sock = open_session(port, deflate=False, timeout=30.0)
    except OSError as e:
        state["error"] = type(e).__name__
        return
    state["inode"] = find_server_socket(pid, port, sock.getsockname()[1])
    state["sent"], state["ended_first"] = fill_until_stalled(sock, frame)
    got = bytearray()
    state["left"] = leave(sock, rst, got)
    state["close_code"] = close_code(got)


def close_code(data: bytes) -> int | None:
    """The code of the first close frame among the server's frames in `data` (1005 for one
    without a code), or None. A session the server ended (shed past the process's limit on
    held input) still took bytes until its socket's buffer was full, so only its close tells
    that it had ended before its client left."""
    at = 0
    while at + 2 <= len(data):
        opcode, n, head = data[at] & 0x0F, data[at + 1] & 0x7F, 2
        if n == 126:
            n, head = int.from_bytes(data[at + 2:at + 4], "big"), 4
        elif n == 127:
            n, head = int.from_bytes(data[at + 2:at + 10], "big"), 10
        if opcode == 0x8:
            return int.from_bytes(data[at + head:at + head + 2], "big") if n >= 2 else 1005
        at += head + n
    return None


def gone_beside_park(port: int, pid: int, sessions: int, message_mib: int, rst: bool,
                     wait: float, park_connections: int, park_warmup: float,
                     park_starve: bool = False) -> dict:
    """`park_connections` h2-park clients of hostile_held_input.py hold the process at its
    bound on held input (h2-starve clients with `park_starve`, which take it past its
    limit); after `park_warmup` seconds `sessions` sessions each send
    `message_mib` MiB messages to the application that never receives until the server has
    taken nothing for a second, and leave (RST with `rst`, else FIN). Each session's server
    socket is watched until the serving process has no descriptor of it any more, or for
    `wait` seconds after its client left; the parked connections run until then."""
    frame = masked(2, os.urandom(message_mib << 20))
    stop = held.MP.Event()
    results = held.MP.Queue()
    # The parked clients stop when told; this is only their deadline should that not come,
    # and their applications sleep past it.
    backstop = park_warmup + 30.0 + wait + 60.0
    states: list[dict] = [{} for _ in range(sessions)]
    closed_after: dict[int, float] = {}
    with Watch(port, pid) as watch:
        parkers = [held.MP.Process(target=held.h2_park_client,
                                   args=(port, f"/park?{backstop + 60:g}", PARK_STREAMS,
                                         time.monotonic() + backstop, stop, results,
                                         park_starve))
                   for _ in range(park_connections)]
        for p in parkers:
            p.start()
        if parkers:
            time.sleep(park_warmup)
        parked_mib = (held.vm_kib(pid) - watch.start_kib) / 1024
        threads = [threading.Thread(target=departing_session, args=(port, pid, frame, rst, state),
                                    daemon=True) for state in states]
        for t in threads:
            t.start()
        # One listing of the descriptors a round serves every session still watched: a
        # listing per session would cost the serving process's whole table each time.
        while True:
            running = any(t.is_alive() for t in threads)
            now = time.monotonic()
            watched = [i for i, st in enumerate(states)
                       if "left" in st and st["inode"] is not None and not st["ended_first"]
                       and i not in closed_after and now - st["left"] < wait]
            if not running and not watched:
                break
            if watched:
                inodes = socket_inodes(pid)
                seen = time.monotonic()
                for i in watched:
                    if states[i]["inode"] not in inodes:
                        closed_after[i] = seen - states[i]["left"]
            time.sleep(0.02)
        stop.set()
        reports = []
        deadline = time.monotonic() + 10.0
        while len(reports) < len(parkers) and time.monotonic() < deadline:
            try:
                reports.append(results.get(timeout=0.2))
            except Exception:  # queue.Empty
                if not any(p.is_alive() for p in parkers) and results.empty():
                    break
        for p in parkers:
            p.join(timeout=5)
            if p.is_alive():
                p.kill()
                p.join()
    timed = [st for st in states if "left" in st and st["inode"] is not None
             and not st["ended_first"]]
    return {"opened": sum("error" not in st for st in states),
            "found": sum(st.get("inode") is not None for st in states),
            "ended_first": sum(bool(st.get("ended_first")) for st in states),
            "sent_mb": sum(st.get("sent", 0) for st in states) / 1e6,
            "timed": len(timed), "closed_after": sorted(closed_after.values()),
            "close_codes": sorted(st["close_code"] for st in timed if st.get("close_code")),
            "parked_mib": parked_mib, "park": held.merge(reports),
            "peak_mib": watch.peak_mib(), "end_mib": watch.end_mib(),
            "gets": gets_text(watch.prober.latencies, watch.prober.failures)}


def gone_beside_park_line(name: str, r: dict, sessions: int, message_mib: int, rst: bool,
                          wait: float, park_connections: int, park_warmup: float,
                          park_starve: bool = False) -> str:
    """The line of results of a gone-beside-park run `r` (run with these arguments)."""
    close = "RST" if rst else "FIN"
    park = r["park"]
    starving = " with a starving stream each" if park_starve else ""
    parked = (f"{park_connections} parked HTTP/2 connections{starving} (RSS growth "
              f"{r['parked_mib']:.0f} MiB after {park_warmup:g} s; in all "
              f"{park.get('data_bytes', 0) / (1 << 20):,.0f} MiB of DATA on "
              f"{park.get('streams_opened', 0)} streams, "
              f"{park.get('streams_reset', 0)} streams reset and "
              f"{park.get('ended_by_server', 0)} connections ended by the server)"
              if park_connections else "no parked connections")
    lat = r["closed_after"]
    if lat:
        p95 = lat[max(0, -(-len(lat) * 95 // 100) - 1)]
        closes = (f"{statistics.median(lat):.2f} s median, p95 {p95:.2f} s, worst "
                  f"{lat[-1]:.2f} s after the client's {close}")
    else:
        closes = "none"
    still = r["timed"] - len(lat)
    codes = r.get("close_codes", [])
    closed_first = (f", {len(codes)} sent a close by the server before they left ("
                    + ", ".join(f"{c}: {codes.count(c)}" for c in sorted(set(codes))) + ")"
                    if codes else "")
    return (f"{name:8} gone-beside-park: {parked}; {r['opened']} of {sessions} sessions sent "
            f"{message_mib} MiB messages, never received ({r['sent_mb']:.1f} MB into their "
            f"sockets), and left with a {close} ({r['found']} server sockets found, "
            f"{r['ended_first']} sessions ended by the server first{closed_first}): the "
            f"server closed {len(lat)} of {r['timed']}, {closes}, {still} still open {wait:g} s "
            f"after their client left; RSS growth peak {r['peak_mib']:.0f} MiB, at the end "
            f"{r['end_mib']:.0f} MiB; {r['gets']}")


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
    parser.add_argument("--gone-sessions", type=int, default=200)
    parser.add_argument("--gone-message-mib", type=int, default=1)
    parser.add_argument("--gone-close", choices=("fin", "rst"), default="rst",
                        help="how the gone-beside-park sessions leave")
    parser.add_argument("--park-connections", type=int, default=8,
                        help="gone-beside-park: parked HTTP/2 connections (0: none)")
    parser.add_argument("--park-warmup", type=float, default=3.0,
                        help="gone-beside-park: seconds the parked connections run first")
    parser.add_argument("--park-starve", action="store_true",
                        help="gone-beside-park: each parked connection first opens a POST "
                             "/upload whose application reads and on which it never sends "
                             "(h2-starve), taking the process past its bound, up to its "
                             "credit limit")
    parser.add_argument("--outliving-clients", type=int, default=1000,
                        help="outliving: sessions opened and reset at a time")
    parser.add_argument("--outliving-seconds", type=float, default=5.0)
    parser.add_argument("--outliving-grace", type=float, default=2.0,
                        help="outliving: velmor's --timeout-graceful-shutdown")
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
            if attack == "gone-beside-park" and name != "velmor":
                continue  # its parked uploads are HTTP/2, which uvicorn does not speak
            port = driver.free_port()
            extra = (("--timeout-graceful-shutdown", f"{args.outliving_grace:g}")
                     if attack == "outliving" else ())
            cmd = server_command(name, port, args.velmor_python, *extra)
            with driver.Server(cmd, port, log_dir / f"{name}-{attack}.log") as server:
                server.wait_listening()
                pid = serving_pid(server, port, name)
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
                elif attack == "gone-beside-park":
                    shape = (args.gone_sessions, args.gone_message_mib, args.gone_close == "rst",
                             args.gone_wait, args.park_connections, args.park_warmup)
                    r = gone_beside_park(port, pid, *shape, park_starve=args.park_starve)
                    print(gone_beside_park_line(name, r, *shape, park_starve=args.park_starve),
                          flush=True)
                elif attack.startswith("gone"):
                    print(gone_line(name, attack, port, pid, args.gone_wait), flush=True)
                elif attack == "outliving":
                    r = outliving(port, pid, args.outliving_clients, args.outliving_seconds,
                                  args.outliving_grace)
                    print(f"{name:8} outliving: {args.outliving_clients} clients opened and reset "
                          f"{r['opened']} /spin sessions in {args.outliving_seconds:g} s; beside "
                          f"them {r['echoes']} echoes of 1 MiB, "
                          f"{'dropped: ' + r['dropped'] if r['dropped'] else 'never dropped'}; "
                          f"peak RSS {r['peak_mib']:.0f} MiB; {args.outliving_grace + 3:g} s after: "
                          f"RSS {r['after_mib']:.0f} MiB, {r['running']} applications running, "
                          f"{r['cpu']:.2f} s CPU in the next second; {r['gets']}", flush=True)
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
