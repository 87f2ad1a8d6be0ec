#!/usr/bin/env python3
"""A legitimate WebSocket session beside sessions that hold unfinished messages, over
HTTP/1.1 (the Upgrade handshake) or HTTP/2 (an extended CONNECT, RFC 8441, with prior
knowledge), on 127.0.0.1, bounded in time.

A fresh server serves bench/hostile_ws.py's application (`/echo` accepts and echoes every
message; `GET /` answers "ok"): velmor with its default settings and the access log off,
run by `--velmor-python` so that two builds can be compared; or, as a peer, uvicorn (`--ws
websockets`, HTTP/1.1 only) or hypercorn (one uvloop worker, either protocol).

`--attackers` sessions, each in a process of its own (masking and framing megabytes in
Python would otherwise share the measuring process's interpreter lock), each over a
connection of its own:

- `endless`: one binary message as endless 1 MiB fragments, FIN never set, as fast as the
  socket (HTTP/1.1) or the stream's and the connection's windows (HTTP/2) take them;
- `silent`: `--silent-fragments` 1 MiB fragments of a message it never finishes, then
  nothing more: it keeps reading, so that it sees the server close it, and answers no
  WebSocket ping (over HTTP/2 the h2 library answers the connection's PINGs).

A session the server closes (a close frame, RST_STREAM, GOAWAY, a reset, EOF) is opened
again at once, on a new connection. Counted: the sessions opened, the bytes the sockets or
the windows took, and how each session ended (its close code, else the stream's or the
connection's end).

Beside them the measuring process holds one legitimate session on `/echo`: it sends
`--message-mib` binary messages one after another, each once the previous echo came back
whole, checks that every echo is the message it sent, and answers the server's pings
(velmor pings every 20 s and ends a session whose pong is 20 s late). An echo not back
within `--echo-timeout` seconds ends the session from the client's side. Whenever the
session is closed the time and the reason are recorded and a new one is opened, so that
the run keeps counting echoes for `--seconds`. Over HTTP/2 the session is a stream of its
own connection, whose windows are 16 MiB, as a browser's are of that order.

Meanwhile a second client times a fresh `GET /` on a new HTTP/1.1 connection every 75 ms,
and the serving process's RSS is sampled every 50 ms (the attack stops early once it grew
past `--rss-limit-mib`). `--busy N` runs N processes that spin for the run's duration (-1:
one per core), to see the same on a loaded machine.

Printed per run: the echoes, their latency (median, 95th percentile, worst) and how many
took over a second (and when in the run the slow ones came, by whole seconds of latency);
how many times the legitimate session was closed, when and how; the attackers' sessions
opened, bytes sent and how their sessions ended; the serving process's peak RSS growth
(its VmHWM above its VmRSS before the run) and its growth 5 s after the clients left; the
fresh `GET /` latencies. `--json FILE` writes the same, a list of runs. The exit status is
1 when the legitimate session was ever closed or got a wrong echo.

    .venv/bin/python bench/ws_unfinished.py [--protocol h1|h2] [--attack endless|silent]
                                            [--server velmor|uvicorn|hypercorn]
                                            [--velmor-python PATH] [--attackers 7]
                                            [--silent-fragments 15] [--message-mib 1]
                                            [--seconds 90] [--busy 0] [--json FILE]
                                            [--runs 1] [--alternate PATH2]

With `--runs N --alternate PATH2` the runs alternate between `--velmor-python` and PATH2
(another build's interpreter), each with a fresh server, and a table of all of them ends
the output.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import queue as queue_module
import select
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402
import h2.settings  # noqa: E402

import hostile_held_input as held  # noqa: E402  (RSS sampler, prober, processes, error names)
import hostile_ws  # noqa: E402  (the echo application, server commands, frames, fresh GETs)
import http1_bench  # noqa: E402  (the serving process's CPU)

driver = hostile_ws.driver
MiB = held.MiB
MP = held.MP
PROTOCOLS = ("h1", "h2")
ATTACKS = ("endless", "silent")
SERVERS = ("velmor", "uvicorn", "hypercorn")
SERVES = {"h1": SERVERS, "h2": ("velmor", "hypercorn")}
FRAGMENT = MiB
# The legitimate HTTP/2 client's stream and connection windows.
WINDOW = 16 * MiB
# What an attacker keeps queued beyond what its socket took: enough that it never waits on
# itself, little enough that its close comes soon after the server stops taking.
QUEUED = 2 * MiB
OPEN_TIMEOUT = 10.0
SLOW_S = 1.0


# ---- sessions --------------------------------------------------------------------------

class Refused(OSError):
    """The server answered the session's opening with something other than acceptance."""


def close_code(payload: bytes) -> str:
    return str(int.from_bytes(payload[:2], "big")) if len(payload) >= 2 else "close without a code"


def split_frames(buf: bytearray) -> list[tuple[int, bytes]]:
    """The server's complete frames at the head of `buf` (unmasked), as (first byte,
    payload); taken out of `buf`."""
    frames = []
    while len(buf) >= 2:
        n, at = buf[1] & 0x7F, 2
        if n == 126:
            if len(buf) < 4:
                break
            n, at = int.from_bytes(buf[2:4], "big"), 4
        elif n == 127:
            if len(buf) < 10:
                break
            n, at = int.from_bytes(buf[2:10], "big"), 10
        if len(buf) < at + n:
            break
        frames.append((buf[0], bytes(buf[at:at + n])))
        del buf[:at + n]
    return frames


class Session:
    """One WebSocket session over a connection of its own. `write` queues WebSocket bytes
    (whole frames, so that a pong never lands inside a message); `pump` sends what the
    socket (and over HTTP/2 the windows) take and returns the server's complete frames;
    `ended` says how the connection or the stream ended once it did."""

    def __init__(self) -> None:
        self.queue: collections.deque[memoryview] = collections.deque()
        self.pending = 0   # WebSocket bytes queued, not yet taken
        self.sent = 0      # WebSocket bytes the socket (HTTP/2: the windows) took
        self.ended: str | None = None
        self.inbound = bytearray()

    def write(self, data: bytes) -> None:
        self.queue.append(memoryview(data))
        self.pending += len(data)

    def take(self, most: int) -> bytes:
        """Up to `most` queued bytes, taken off the queue."""
        parts, left = [], most
        while self.queue and left:
            head = self.queue[0]
            part = head[:left]
            parts.append(part)
            left -= len(part)
            if len(part) == len(head):
                self.queue.popleft()
            else:
                self.queue[0] = head[len(part):]
        data = b"".join(parts)
        self.pending -= len(data)
        return data

    def pump(self, timeout: float) -> list[tuple[int, bytes]]:
        raise NotImplementedError

    def close(self) -> None:
        self.sock.close()


class H1Session(Session):
    """A session opened with the Upgrade handshake."""

    def __init__(self, port: int, timeout: float = OPEN_TIMEOUT) -> None:
        super().__init__()
        try:
            self.sock = hostile_ws.open_session(port, deflate=False, timeout=timeout, path="/echo")
        except OSError as e:
            if str(e).startswith("refused"):
                raise Refused(str(e)) from None
            raise
        self.sock.setblocking(False)

    def pump(self, timeout: float) -> list[tuple[int, bytes]]:
        if self.ended:
            return []
        want = [self.sock] if self.queue else []
        readable, writable, _ = select.select([self.sock], want, [], timeout)
        if readable:
            self._read()
        if writable and not self.ended:
            try:
                while self.queue:
                    n = self.sock.send(self.queue[0])
                    self.sent += n
                    self.take(n)
            except BlockingIOError:
                pass
            except OSError as e:
                # What the server sent before it went (its close frame) is still readable.
                self._read()
                self.ended = self.ended or _ending(e)
        return split_frames(self.inbound)

    def _read(self) -> None:
        try:
            for _ in range(16):
                data = self.sock.recv(1 << 20)
                if not data:
                    self.ended = "EOF"
                    return
                self.inbound += data
        except BlockingIOError:
            pass
        except OSError as e:
            self.ended = _ending(e)


def _ending(e: OSError) -> str:
    if isinstance(e, ConnectionResetError):
        return "connection reset"
    if isinstance(e, BrokenPipeError):
        return "EOF"
    return type(e).__name__


class H2Session(Session):
    """A session on the first stream of an HTTP/2 connection (prior knowledge), opened with
    an extended CONNECT once the server's SETTINGS allowed it."""

    def __init__(self, port: int, timeout: float = OPEN_TIMEOUT, window: int = WINDOW) -> None:
        super().__init__()
        self.sock = held.connect(port, timeout)
        self.out = bytearray()
        conn = self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding=None))
        # In force from the first SETTINGS on (no wait for the acknowledgement), so that
        # the stream opens with its whole window.
        conn.local_settings = h2.settings.Settings(client=True, initial_values={
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window,
            h2.settings.SettingCodes.ENABLE_PUSH: 0})
        conn.initiate_connection()
        if window > 65_535:
            conn.increment_flow_control_window(window - 65_535)
        try:
            self.sock.sendall(conn.data_to_send())
            deadline = time.monotonic() + timeout
            settled = False
            while not settled:
                settled = any(isinstance(e, h2.events.RemoteSettingsChanged)
                              for e in self._blocking_read(deadline))
            if conn.remote_settings.enable_connect_protocol != 1:
                raise Refused("the server's SETTINGS do not enable the extended CONNECT")
            self.sid = conn.get_next_available_stream_id()
            conn.send_headers(self.sid, [
                (b":method", b"CONNECT"), (b":protocol", b"websocket"), (b":scheme", b"http"),
                (b":path", b"/echo"), (b":authority", b"127.0.0.1"),
                (b"sec-websocket-version", b"13")])
            self.sock.sendall(conn.data_to_send())
            status = None
            while status is None:
                for e in self._blocking_read(deadline):
                    if isinstance(e, h2.events.ResponseReceived) and e.stream_id == self.sid:
                        status = dict(e.headers).get(b":status", b"?").decode()
                    elif isinstance(e, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                        raise Refused(f"refused: {type(e).__name__} {held.error_name(e.error_code)}")
            if status != "200":
                raise Refused(f"refused: status {status}")
            self.sock.setblocking(False)
        except BaseException:
            self.sock.close()
            raise

    def _blocking_read(self, deadline: float) -> list:
        self.sock.settimeout(max(0.01, deadline - time.monotonic()))
        data = self.sock.recv(1 << 16)
        if not data:
            raise OSError("closed before the session was open")
        events = self.conn.receive_data(data)
        self.sock.sendall(self.conn.data_to_send())
        return events

    def pump(self, timeout: float) -> list[tuple[int, bytes]]:
        if self.ended:
            return []
        self._frame_data()
        want = [self.sock] if self.out else []
        readable, writable, _ = select.select([self.sock], want, [], timeout)
        if readable:
            self._read()
        if writable or readable:
            self._frame_data()
            try:
                while self.out:
                    n = self.sock.send(self.out)
                    del self.out[:n]
            except BlockingIOError:
                pass
            except OSError as e:
                self._read()
                self.ended = self.ended or _ending(e)
        return split_frames(self.inbound)

    def _frame_data(self) -> None:
        """Queued WebSocket bytes into DATA frames, as the windows allow."""
        conn = self.conn
        try:
            while self.queue and not self.ended and len(self.out) < MiB:
                room = min(conn.local_flow_control_window(self.sid), conn.max_outbound_frame_size)
                if room <= 0:
                    break
                data = self.take(room)
                conn.send_data(self.sid, data)
                self.sent += len(data)
        except h2.exceptions.H2Error as e:
            self.ended = self.ended or f"h2 {type(e).__name__}"
        self.out += conn.data_to_send()

    def _read(self) -> None:
        try:
            for _ in range(16):
                data = self.sock.recv(1 << 20)
                if not data:
                    self.ended = self.ended or "EOF"
                    break
                self._events(self.conn.receive_data(data))
        except BlockingIOError:
            pass
        except h2.exceptions.ProtocolError as e:
            self.ended = self.ended or f"h2 {type(e).__name__}"
        except OSError as e:
            self.ended = self.ended or _ending(e)
        self.out += self.conn.data_to_send()

    def _events(self, events: list) -> None:
        for e in events:
            if isinstance(e, h2.events.DataReceived):
                self.inbound += e.data
                self.conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
            elif isinstance(e, h2.events.StreamEnded):
                self.ended = self.ended or "END_STREAM"
            elif isinstance(e, h2.events.StreamReset):
                self.ended = self.ended or f"RST_STREAM {held.error_name(e.error_code)}"
            elif isinstance(e, h2.events.ConnectionTerminated):
                self.ended = self.ended or f"GOAWAY {held.error_name(e.error_code)}"


def open_session(protocol: str, port: int, timeout: float = OPEN_TIMEOUT) -> Session:
    return H2Session(port, timeout) if protocol == "h2" else H1Session(port, timeout)


# ---- the attackers -----------------------------------------------------------------------

def attacker(protocol: str, attack: str, port: int, fragments: int, stop, results) -> None:
    """Sessions with an unfinished message, one after another until `stop` (a process of
    its own); its counts go to `results`."""
    fragment = os.urandom(FRAGMENT)
    first = hostile_ws.masked(0x2, fragment, fin=False)
    more = hostile_ws.masked(0x0, fragment, fin=False)
    stats = {"opened": 0, "open_failures": 0, "sent_bytes": 0, "codes": {}, "errors": {}}
    try:
        while not stop.is_set():
            try:
                session = open_session(protocol, port)
            except (OSError, h2.exceptions.H2Error) as e:
                key = str(e)[:60] if isinstance(e, Refused) else type(e).__name__
                stats["errors"][key] = stats["errors"].get(key, 0) + 1
                stats["open_failures"] += 1
                stop.wait(0.05)
                continue
            stats["opened"] += 1
            session.write(first)
            queued, code = 1, None
            try:
                while code is None and not stop.is_set():
                    while session.pending < QUEUED and (attack == "endless" or queued < fragments):
                        session.write(more)
                        queued += 1
                    for head, payload in session.pump(0.1):
                        if head & 0x0F == 0x8 and code is None:
                            code = close_code(payload)
                    code = code or session.ended
                if protocol == "h2" and code is not None and not session.ended:
                    # How the server ends the stream after its close frame (END_STREAM, or
                    # a reset that drops what the client had in flight) is worth telling
                    # apart; it normally comes with the close frame.
                    until = time.monotonic() + 0.5
                    while not session.ended and time.monotonic() < until:
                        session.pump(0.05)
                if protocol == "h2" and code is not None and code != session.ended:
                    code = f"{code}, then {session.ended or 'nothing within 0.5 s'}"
            finally:
                stats["sent_bytes"] += session.sent
                session.close()
            if code is not None:
                stats["codes"][code] = stats["codes"].get(code, 0) + 1
    finally:
        results.put(stats)


def spin() -> None:
    while True:
        pass


# ---- the legitimate session --------------------------------------------------------------

def legitimate(protocol: str, port: int, seconds: float, message_size: int, echo_timeout: float,
               stop) -> dict:
    """Echoes `message_size` messages one after another for `seconds` (or until `stop`),
    opening a new session whenever one is closed."""
    # Masking a megabyte costs this process about 10 ms: the frame is masked once, and
    # each message differs from the others only in its first 8 bytes (its number), which
    # are masked anew.
    message_size = max(8, message_size)
    message = bytearray(os.urandom(message_size))
    frame = bytearray(hostile_ws.masked(0x2, bytes(message)))
    at = len(frame) - message_size
    key = frame[at - 4:at] * 2
    latencies: list[tuple[float, float]] = []  # (seconds into the run, latency)
    closes: list[dict] = []
    wrong = opened = 0
    start = time.monotonic()
    end = start + seconds
    session: Session | None = None
    i = 0
    try:
        while time.monotonic() < end and not stop.is_set():
            if session is None:
                try:
                    session = open_session(protocol, port)
                    opened += 1
                except (OSError, h2.exceptions.H2Error) as e:
                    closes.append({"at_s": round(time.monotonic() - start, 2),
                                   "code": f"not opened: {e}"[:80]})
                    time.sleep(0.1)
                    continue
            # A message of its own each time, so that an echo of an earlier one is caught.
            number = i.to_bytes(8, "big")
            message[:8] = number
            frame[at:at + 8] = bytes(a ^ b for a, b in zip(number, key))
            sent_at = time.monotonic()
            session.write(bytes(frame))
            parts: list[bytes] = []
            echo = ending = None
            while echo is None and ending is None:
                for head, payload in session.pump(0.25):
                    opcode = head & 0x0F
                    if opcode == 0x9:
                        # A legitimate client answers the server's pings; the ping timeout
                        # ends a session that does not.
                        session.write(hostile_ws.masked(0xA, payload))
                    elif opcode == 0x8:
                        ending = ending or close_code(payload)
                    elif opcode in (0x0, 0x1, 0x2) and echo is None:
                        parts.append(payload)
                        if head & 0x80:
                            echo = b"".join(parts)
                            latencies.append((sent_at - start, time.monotonic() - sent_at))
                ending = ending or session.ended
                if echo is None and ending is None and time.monotonic() - sent_at > echo_timeout:
                    ending = f"no echo within {echo_timeout:g} s"
            if echo is not None and echo != message:
                wrong += 1
            if ending is not None:
                closes.append({"at_s": round(time.monotonic() - start, 2), "code": ending})
                session.close()
                session = None
            i += 1
    finally:
        if session is not None:
            session.close()
    return {"latencies": latencies, "closes": closes, "wrong": wrong, "opened": opened}


# ---- one run -------------------------------------------------------------------------------

def server_command(name: str, port: int, velmor_python: str) -> list[str]:
    if name == "hypercorn":
        return [sys.executable, "-m", "hypercorn", "hostile_ws:app", "--bind", f"127.0.0.1:{port}",
                "--workers", "1", "--worker-class", "uvloop", "--log-level", "warning"]
    return hostile_ws.server_command(name, port, velmor_python)


class Serving:
    """A fresh server for one run: its port and its serving process (the child of the
    `velmor` command, hypercorn's worker, uvicorn itself). bench/ must be on PYTHONPATH,
    where the application lives."""

    def __init__(self, name: str, velmor_python: str, log_dir: Path) -> None:
        self.name = name
        self.port = driver.free_port()
        self.server = driver.Server(server_command(name, self.port, velmor_python), self.port,
                                    log_dir / f"{name}-{self.port}.log")

    def __enter__(self) -> "Serving":
        try:
            self.server.wait_listening()
            self.pid = hostile_ws.serving_pid(self.server, self.port, self.name)
        except BaseException:
            self.server.stop()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.server.stop()


def run(serving: Serving, protocol: str, attack: str, attackers: int = 7, seconds: float = 90.0,
        silent_fragments: int = 15, message_size: int = MiB, busy: int = 0,
        echo_timeout: float = 60.0, rss_limit_mib: int = 1800, after: float = 5.0) -> dict:
    """One run against a fresh server: the attackers and the busy processes (forked first,
    before this process starts its threads), the sampler, the prober and the legitimate
    session; then the attackers' counts, and the RSS `after` seconds later."""
    port, pid = serving.port, serving.pid
    stop = MP.Event()
    results = MP.Queue()
    spinners = [MP.Process(target=spin, daemon=True) for _ in range(busy)]
    procs = [MP.Process(target=attacker, args=(protocol, attack, port, silent_fragments, stop, results),
                        daemon=True) for _ in range(attackers)]
    start_kib = held.vm_kib(pid)
    start_cpu = http1_bench.tree_cpu(pid, native=False).total
    sampler = held.Sampler(pid, start_kib + rss_limit_mib * 1024, stop)
    prober = held.Prober(port, hostile_ws.fresh_get)
    parts: list[dict] = []
    try:
        for p in spinners + procs:
            p.start()
        sampler.start()
        prober.start()
        legit = legitimate(protocol, port, seconds, message_size, echo_timeout, stop)
    finally:
        stop.set()
        deadline = time.monotonic() + 30
        while len(parts) < len(procs) and time.monotonic() < deadline:
            try:
                parts.append(results.get(timeout=0.1))
            except queue_module.Empty:
                if not any(p.is_alive() for p in procs):
                    # What an attacker put just before it ended is in the pipe by now.
                    deadline = min(deadline, time.monotonic() + 1.0)
        for p in procs:
            p.join(timeout=5)
            if p.is_alive():
                p.kill()
                p.join()
        for p in spinners:
            p.kill()
            p.join()
        prober.done.set()
        prober.join()
    peak_kib = held.vm_kib(pid, "VmHWM")
    server_cpu = http1_bench.tree_cpu(pid, native=False).total - start_cpu
    time.sleep(after)
    after_kib = held.vm_kib(pid)
    sampler.done.set()
    sampler.join()
    attack_stats = held.merge(parts)
    lat = sorted(t for _, t in legit["latencies"])
    slow = [(round(at, 1), round(t, 2)) for at, t in legit["latencies"] if t > SLOW_S]
    gets = sorted(prober.latencies)
    return {
        "protocol": protocol, "attack": attack, "server": serving.name,
        "build": serving.server.proc.args[0] if serving.name == "velmor" else serving.name,
        "attackers": attackers, "seconds": seconds, "busy": busy, "after_s": after,
        "silent_fragments": silent_fragments if attack == "silent" else None,
        "message_bytes": message_size,
        "echoes": len(lat), "wrong_echoes": legit["wrong"],
        "echo_median_s": statistics.median(lat) if lat else None,
        "echo_p95_s": percentile(lat, 0.95), "echo_worst_s": lat[-1] if lat else None,
        "echoes_over_1s": len(slow), "echoes_over_1s_pct": 100 * len(slow) / len(lat) if lat else 0.0,
        "slow_echoes": slow,  # (seconds into the run, latency)
        "legit_sessions_opened": legit["opened"], "legit_closed": len(legit["closes"]),
        "legit_closes": legit["closes"],
        "attacker_sessions_opened": attack_stats.get("opened", 0),
        "attacker_open_failures": attack_stats.get("open_failures", 0),
        "attacker_open_errors": attack_stats.get("errors", {}),
        "attacker_sent_bytes": attack_stats.get("sent_bytes", 0),
        "attacker_codes": attack_stats.get("codes", {}),
        # What the server spent on the whole run, to set its echoes and the attackers' bytes
        # against: on a machine the clients share, a run that does more of both costs more.
        "server_cpu_s": server_cpu,
        "attackers_reported": len(parts),
        "rss_before_mib": start_kib / 1024, "rss_peak_growth_mib": (peak_kib - start_kib) / 1024,
        "rss_after_growth_mib": (after_kib - start_kib) / 1024, "rss_limit_tripped": sampler.tripped,
        "gets": len(gets), "get_failures": prober.failures,
        "get_median_ms": statistics.median(gets) * 1000 if gets else None,
        "get_p95_ms": percentile(gets, 0.95) * 1000 if gets else None,
        "get_worst_ms": gets[-1] * 1000 if gets else None,
        "echo_latencies_s": [round(t, 4) for _, t in legit["latencies"]],
    }


def percentile(ordered: list[float], fraction: float) -> float | None:
    """Nearest rank."""
    if not ordered:
        return None
    return ordered[min(len(ordered) - 1, max(0, int(fraction * len(ordered) + 0.5) - 1))]


def failed(r: dict) -> bool:
    return bool(r["legit_closed"] or r["wrong_echoes"])


# ---- printing --------------------------------------------------------------------------------

def counts_text(counts: dict[str, int]) -> str:
    return ", ".join(f"{n:,} {k}" for k, n in sorted(counts.items(), key=lambda kv: -kv[1])) or "none"


def slow_text(slow: list[tuple[float, float]]) -> str:
    """The slow echoes by whole seconds of latency, and when the first few came."""
    if not slow:
        return ""
    by_second = collections.Counter(int(t) for _, t in slow)
    spread = ", ".join(f"{s}-{s + 1} s: {n}" for s, n in sorted(by_second.items()))
    when = ", ".join(f"{t:.2f} s at {at:g} s" for at, t in slow[:6])
    return f" ({spread}; {when}{', ...' if len(slow) > 6 else ''})"


def row_text(r: dict) -> str:
    what = (f"{r['protocol']} {r['attack']}: {r['attackers']} attackers"
            f"{' x ' + str(r['silent_fragments']) + ' fragments' if r['silent_fragments'] else ''}"
            f", {r['seconds']:g} s, busy {r['busy']}; {r['server']}"
            f"{' (' + r['build'] + ')' if r['server'] == 'velmor' else ''}")
    size = f"{r['message_bytes'] / MiB:.3g} MiB"
    if r["echoes"]:
        echoes = (f"{r['echoes']:,} echoes of {size}: median {r['echo_median_s'] * 1000:.1f} ms, "
                  f"p95 {r['echo_p95_s'] * 1000:.1f} ms, worst {r['echo_worst_s'] * 1000:,.0f} ms; over 1 s: "
                  f"{r['echoes_over_1s']} ({r['echoes_over_1s_pct']:.1f}%){slow_text(r['slow_echoes'])}")
    else:
        echoes = f"no echo of {size}"
    if r["wrong_echoes"]:
        echoes += f"; {r['wrong_echoes']} WRONG"
    closes = r["legit_closes"]
    legit = ("never closed" if not closes else f"closed {len(closes)} times: " + ", ".join(
        f"{c['code']} at {c['at_s']:g} s" for c in closes[:8]) + (", ..." if len(closes) > 8 else ""))
    errors = (f" ({r['attacker_open_failures']:,} failed to open: "
              f"{counts_text(r['attacker_open_errors'])})" if r["attacker_open_failures"] else "")
    limit = " (stopped at the RSS limit)" if r["rss_limit_tripped"] else ""
    gets = ("no fresh GET / answered" if not r["gets"] else
            f"median {r['get_median_ms']:.1f} ms, p95 {r['get_p95_ms']:.1f} ms, worst "
            f"{r['get_worst_ms']:.1f} ms over {r['gets']} GETs")
    return "\n".join([
        what,
        f"  legitimate session: {echoes}",
        f"  legitimate session {legit} ({r['legit_sessions_opened']} opened)",
        f"  attackers: {r['attacker_sessions_opened']:,} sessions opened{errors}, "
        f"{r['attacker_sent_bytes'] / 1e9:.2f} GB sent; ended by: {counts_text(r['attacker_codes'])}",
        f"  serving process CPU {r['server_cpu_s']:.1f} s: "
        f"{r['server_cpu_s'] / max(r['attacker_sent_bytes'] / 1e9, 1e-9) * 1000:.1f} ms per attacker GB, "
        f"{r['echoes'] / max(r['server_cpu_s'], 1e-9):.0f} echoes per CPU second",
        f"  serving process RSS {r['rss_before_mib']:.0f} MiB before: peak growth "
        f"+{r['rss_peak_growth_mib']:.0f} MiB{limit}, {r['after_s']:g} s after the clients left "
        f"{r['rss_after_growth_mib']:+.0f} MiB",
        f"  fresh GET /: {gets}, {r['get_failures']} failed",
    ])


def table_text(rows: list[dict]) -> str:
    lines = ["| run | build | echoes | median | p95 | worst | over 1 s | closed | attacker sessions "
             "| server CPU | RSS peak | 5 s after | GET / worst |", "|---" * 13 + "|"]
    for i, r in enumerate(rows, 1):
        def s(v, f):
            return f.format(v) if v is not None else "-"
        lines.append(f"| {i} | {r['build']} | {r['echoes']:,} | {s(r['echo_median_s'], '{:.4f} s')} | "
                     f"{s(r['echo_p95_s'], '{:.3f} s')} | {s(r['echo_worst_s'], '{:.2f} s')} | "
                     f"{r['echoes_over_1s']} | {r['legit_closed']} | {r['attacker_sessions_opened']:,} | "
                     f"{r['server_cpu_s']:.0f} s | "
                     f"+{r['rss_peak_growth_mib']:.0f} MiB | {r['rss_after_growth_mib']:+.0f} MiB | "
                     f"{s(r['get_worst_ms'], '{:.0f} ms')} |")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--protocol", choices=PROTOCOLS, default="h1")
    parser.add_argument("--attack", choices=ATTACKS, default="endless")
    parser.add_argument("--server", choices=SERVERS, default="velmor")
    parser.add_argument("--velmor-python", default=sys.executable)
    parser.add_argument("--attackers", type=int, default=7)
    parser.add_argument("--silent-fragments", type=int, default=15)
    parser.add_argument("--message-mib", type=float, default=1.0)
    parser.add_argument("--seconds", type=float, default=90.0)
    parser.add_argument("--echo-timeout", type=float, default=60.0,
                        help="seconds the legitimate session waits for an echo before it gives up")
    parser.add_argument("--busy", type=int, default=0,
                        help="processes spinning during the run (-1: one per core)")
    parser.add_argument("--rss-limit-mib", type=int, default=1800,
                        help="stop the attack once the serving process grew this much")
    parser.add_argument("--after", type=float, default=5.0,
                        help="seconds after the clients left until RSS is read again")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--alternate", metavar="PATH2",
                        help="alternate the runs between --velmor-python and this interpreter")
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args(argv)
    if args.server not in SERVES[args.protocol]:
        parser.error(f"{args.server} does not serve WebSocket over {args.protocol} here")
    busy = (os.cpu_count() or 1) if args.busy < 0 else args.busy
    builds = [args.velmor_python] + ([args.alternate] if args.alternate else [])
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")]))
    log_dir = Path(tempfile.mkdtemp(prefix="velmor-ws-unfinished-"))
    rows = []
    for i in range(args.runs):
        with Serving(args.server, builds[i % len(builds)], log_dir) as serving:
            r = run(serving, args.protocol, args.attack, args.attackers, args.seconds,
                    args.silent_fragments, int(args.message_mib * MiB), busy, args.echo_timeout,
                    args.rss_limit_mib, args.after)
        rows.append(r)
        print((f"run {i + 1}: " if args.runs > 1 else "") + row_text(r), flush=True)
        if args.json:
            Path(args.json).write_text(json.dumps(rows, indent=1))
    if args.runs > 1:
        print(table_text(rows))
    print(f"server logs: {log_dir}")
    return 1 if any(failed(r) for r in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
