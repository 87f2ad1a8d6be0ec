#!/usr/bin/env python3
"""HEAD floods on applications that stream without end, velmor beside a peer from the same
run: how much the serving process holds, whether fresh requests and well-behaved clients
are served meanwhile, and whether a stop ends the runs the flood left.

An answered HEAD leaves its application running for a while, its body taken and dropped, so
that a finite body ends normally and the work the application does after its response runs.
A client that asks HEAD as fast as it is answered therefore leaves runs behind at its own
pace. Applications (this module's `app`, served as `head_floods:app`, everything else
bench/apps.py's):

- `stream`: /stream, 64 KiB pieces without end, each a new bytes object, as fast as send()
  returns; it ends at the first send() that raises (bench/apps.py's /stream);
- `resend`: /resend, the same, but it catches the OSError and sends again without pause, for
  ever: an application that never learns that nobody reads.

Clients: --conns connections (for each count given) each ask HEAD of one application again
as soon as each answer's head came, --depth requests in flight on one connection (pipelined
over HTTP/1.1, concurrent streams over HTTP/2; one each when there are many connections),
reconnecting when the server closes a connection, for --seconds. Meanwhile a prober asks a
fresh `GET /` on a new connection every 75 ms, and, with --honest-size, well-behaved clients
start 2 s into the flood: an HTTP/1.1 and an HTTP/2 download of that many bytes (curl), an
upload of as many over each protocol (curl), and a WebSocket download in 1 MiB messages;
each is checked whole and timed. Then the flood stops, and --settle seconds later the
server gets SIGTERM.

Each row gives the HEAD answers, the serving process's RSS (the child of the `velmor`
command, hypercorn's worker, uvicorn itself) sampled every 50 ms as growth above its start
(peak, and --settle seconds after the flood) and its VmHWM, its CPU seconds, the probes'
median and worst latency and failures, the well-behaved clients' seconds (or "failed"),
the time SIGTERM took to end the process (none: still running after 30 s), and the ERROR
lines of its log. "reconn" counts the connections the server closed and those it did not
take (a frozen server's listen backlog fills). HTTP/1.1 runs velmor and uvicorn, HTTP/2 velmor and hypercorn.

    .venv/bin/python bench/head_floods.py [--only SERVERS,PROTOCOLS,APPS] [--conns 1,1000]
                                          [--depth 32] [--seconds 10] [--settle 8]
                                          [--honest-size 256MiB] [--velmor-python PATH]

Traffic goes to 127.0.0.1 only; every client and server has a deadline.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import selectors
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import apps  # noqa: E402
import http1_bench  # noqa: E402
import hostile_held_input as hh  # noqa: E402

SERVERS = ("velmor", "uvicorn", "hypercorn")
PROTOCOLS = ("h1", "h2")
APPS = {"stream": "/stream?piece=65536", "resend": "/resend"}
PEER = {"h1": "uvicorn", "h2": "hypercorn"}
PIECE = b"x" * 65536


# ---- the application (imported by the servers as head_floods:app) -----------------------

async def resend(send) -> None:
    await send({"type": "http.response.start", "status": 200, "headers": apps.ECHO_HEADERS})
    while True:
        try:
            await send({"type": "http.response.body", "body": PIECE, "more_body": True})
        except OSError:
            pass  # and again: it never learns


async def app(scope, receive, send):
    if scope["type"] == "http" and scope["path"] == "/resend":
        await resend(send)
        return
    await apps.app(scope, receive, send)


# ---- the flood ---------------------------------------------------------------------------

def h2_head_block(path: str) -> bytes:
    """HEAD `path` from the static table and literals without indexing (no encoder state)."""
    return (b"\x02" + hh.hpack_string(b"HEAD") + b"\x86" + b"\x04" + hh.hpack_string(path.encode())
            + b"\x01" + hh.hpack_string(b"127.0.0.1"))


@dataclass
class FloodStats:
    answers: int = 0
    statuses: dict = field(default_factory=dict)
    reconnects: int = 0
    unconnected: int = 0  # connections the server did not take within hh.connect's deadline


class FloodConnection:
    """One connection that asks HEAD again for each answer it gets."""

    def __init__(self, sel: selectors.BaseSelector, port: int, protocol: str, path: str,
                 depth: int) -> None:
        self.sel, self.port, self.protocol, self.path, self.depth = sel, port, protocol, path, depth
        self.block = h2_head_block(path)
        self.open()

    def open(self) -> None:
        self.sock = hh.connect(self.port)
        self.sock.setblocking(False)
        self.buffer = bytearray()
        self.reader = hh.FrameReader()
        self.next_id = 1
        start = hh.CLIENT_START if self.protocol == "h2" else b""
        self.sock.sendall(start + self.requests(self.depth))
        self.sel.register(self.sock, selectors.EVENT_READ, self)

    def requests(self, n: int) -> bytes:
        if self.protocol == "h1":
            return f"HEAD {self.path} HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n".encode() * n
        out = []
        for _ in range(n):
            out.append(hh.frame(hh.HEADERS, hh.END_STREAM | hh.END_HEADERS, self.next_id,
                                self.block))
            self.next_id += 2
        return b"".join(out)

    def reopen(self, stats: FloodStats) -> None:
        stats.reconnects += 1
        self.close()
        try:
            self.open()
        except OSError:
            stats.unconnected += 1  # a server that no longer accepts: this one gives up

    def close(self) -> None:
        try:
            self.sel.unregister(self.sock)
        except (KeyError, ValueError):
            pass
        self.sock.close()

    def on_readable(self, stats: FloodStats, stopping: bool) -> None:
        try:
            data = self.sock.recv(1 << 16)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            return self.reopen(stats)
        answered, reply = 0, b""
        if self.protocol == "h1":
            self.buffer += data
            while (end := self.buffer.find(b"\r\n\r\n")) >= 0:
                status = bytes(self.buffer[9:12]).decode(errors="replace")
                stats.statuses[status] = stats.statuses.get(status, 0) + 1
                del self.buffer[:end + 4]
                answered += 1
        else:
            for kind, flags, stream, payload in self.reader.feed(data):
                if kind == hh.SETTINGS and not flags & hh.ACK:
                    reply += hh.SETTINGS_ACK
                elif kind == hh.PING and not flags & hh.ACK:
                    reply += hh.frame(hh.PING, hh.ACK, 0, payload)
                elif kind == hh.GOAWAY:
                    return self.reopen(stats)
                elif stream and kind in (hh.HEADERS, hh.DATA, hh.RST_STREAM) and (
                        kind == hh.RST_STREAM or flags & hh.END_STREAM):
                    status = "reset" if kind == hh.RST_STREAM else "answer"
                    stats.statuses[status] = stats.statuses.get(status, 0) + 1
                    answered += 1
            if self.next_id > (1 << 31) - 2 * (self.depth + 1):
                return self.reopen(stats)
        stats.answers += answered
        if not stopping:
            reply += self.requests(answered) if answered else b""
        if reply:
            try:
                self.sock.sendall(reply)  # small: a HEAD and some acknowledgements
            except OSError:
                self.reopen(stats)


def flood(port: int, protocol: str, path: str, conns: int, depth: int, stop: threading.Event,
          stats: FloodStats) -> None:
    sel = selectors.DefaultSelector()
    connections = []
    try:
        for _ in range(conns):
            if stop.is_set():
                break
            try:
                connections.append(FloodConnection(sel, port, protocol, path, depth))
            except OSError:
                stats.unconnected += conns - len(connections)
                break  # the server no longer accepts (a frozen one): flood with those it took
        while not stop.is_set():
            for key, _ in sel.select(0.1):
                key.data.on_readable(stats, stop.is_set())
    finally:
        for c in connections:
            c.close()
        sel.close()


# ---- well-behaved clients ----------------------------------------------------------------

WS_DOWNLOAD = """
import sys
import websockets.sync.client as client
received = 0
with client.connect(sys.argv[1], max_size=None, open_timeout=30) as ws:
    try:
        while True:
            received += len(ws.recv())
    except Exception:
        pass  # the server closed the session when it was done
print(received)
"""


def well_behaved(port: int, size: int, upload: Path, results: dict, timeout: float) -> None:
    """Each client's seconds, or None when it failed or did not end within `timeout`."""
    url = f"http://127.0.0.1:{port}"
    download = f"{url}/download?piece=65536&total={size}"
    counted = ["-o", "/dev/null", "-w", "%{size_download}"]
    jobs = {
        "h1-download": ["curl", "-s", "--http1.1", *counted, download],
        "h2-download": ["curl", "-s", "--http2-prior-knowledge", *counted, download],
        "h1-upload": ["curl", "-s", "--http1.1", "--data-binary", f"@{upload}",
                      f"{url}/upload?size={size}"],
        "h2-upload": ["curl", "-s", "--http2-prior-knowledge", "--data-binary", f"@{upload}",
                      f"{url}/upload?size={size}"],
        "ws-download": [sys.executable, "-c", WS_DOWNLOAD,
                        f"ws://127.0.0.1:{port}/download?piece=1048576&total={size}"],
    }
    start = time.monotonic()
    procs = {name: subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
             for name, cmd in jobs.items()}
    for name, proc in procs.items():
        try:
            out, _ = proc.communicate(timeout=max(1.0, start + timeout - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            results[name] = None
            continue
        # A download prints its byte count; /upload answers "LENGTH CRC32" (200) when whole.
        words = out.split()
        whole = proc.returncode == 0 and bool(words) and words[0] == str(size).encode()
        results[name] = time.monotonic() - start if whole else None


# ---- one run -----------------------------------------------------------------------------

@dataclass
class Outcome:
    name: str
    protocol: str
    app: str
    conns: int
    stats: FloodStats
    start_kib: int
    peak_kib: int
    after_kib: int
    hwm_kib: int
    cpu: float
    probes: list[float]
    probe_failures: int
    honest: dict
    stop_s: float | None
    errors: int


def cpu_seconds(pid: int) -> float:
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(name: str, protocol: str, app_name: str, conns: int, args: argparse.Namespace,
        log_dir: Path, upload: Path) -> Outcome:
    server = hh.start_server(name, log_dir, args.velmor_python)
    stop_s = None
    try:
        pid = hh.serving_pid(server)
        time.sleep(0.3)  # let the start-up settle
        start_kib, cpu_start = hh.vm_kib(pid), cpu_seconds(pid)
        sampler = hh.Sampler(pid, 1 << 40, threading.Event())
        prober = hh.Prober(server.port)
        sampler.start()
        prober.start()
        stats, stop, honest = FloodStats(), threading.Event(), {}
        depth = args.depth if conns == 1 else 1
        flooder = threading.Thread(target=flood, daemon=True, args=(
            server.port, protocol, APPS[app_name], conns, depth, stop, stats))
        flooder.start()
        began = time.monotonic()
        if args.honest_size:
            time.sleep(min(2.0, args.seconds))
            well_behaved(server.port, args.honest_size, upload, honest, args.honest_timeout)
        time.sleep(max(0.0, began + args.seconds - time.monotonic()))
        stop.set()
        flooder.join(timeout=15)
        time.sleep(args.settle)
        after_kib, hwm_kib = hh.vm_kib(pid), hh.vm_kib(pid, "VmHWM")
        cpu = cpu_seconds(pid) - cpu_start
        prober.done.set()
        sampler.done.set()
        prober.join(timeout=15)
        sampler.join()
        signalled = time.monotonic()
        server.proc.terminate()
        try:
            server.proc.wait(timeout=30)
            stop_s = time.monotonic() - signalled
        except subprocess.TimeoutExpired:
            pass
    finally:
        hh.stop_server(server)
    errors = sum("ERROR" in line
                 for line in server.log_path.read_text(errors="replace").splitlines())
    return Outcome(name, protocol, app_name, conns, stats, start_kib,
                   max(sampler.peak(), start_kib), after_kib, hwm_kib, cpu, prober.latencies,
                   prober.failures, honest, stop_s, errors)


def print_outcome(o: Outcome) -> None:
    mb = lambda kib: kib / 1024  # noqa: E731
    lat = sorted(o.probes)
    p50 = f"{statistics.median(lat) * 1000:.1f}" if lat else "-"
    worst = f"{lat[-1] * 1000:.0f}" if lat else "-"
    honest = " ".join(f"{k}={'failed' if v is None else f'{v:.1f}s'}" for k, v in o.honest.items())
    stop = "none" if o.stop_s is None else f"{o.stop_s:.2f}"
    print(f"{o.name:<10} {o.protocol:<3} {o.app:<7} {o.conns:>5} {o.stats.answers:>9,} "
          f"{o.stats.reconnects + o.stats.unconnected:>6} {mb(o.start_kib):>6.0f} {mb(o.peak_kib - o.start_kib):>+8.1f} "
          f"{mb(o.after_kib - o.start_kib):>+8.1f} {mb(o.hwm_kib):>6.0f} {o.cpu:>6.1f} "
          f"{len(lat):>5} {o.probe_failures:>5} {p50:>6} {worst:>6} {stop:>6} {o.errors:>4}"
          + (f"  {honest}" if honest else ""), flush=True)


@contextlib.contextmanager
def serving_this_app():
    """Servers started meanwhile serve head_floods:app (bench/http1_bench.py's commands)."""
    base_command = http1_bench.server_command
    base_path = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), base_path]))
    http1_bench.server_command = lambda name, port, logs: [
        "head_floods:app" if part == "apps:app" else part for part in base_command(name, port, logs)]
    try:
        yield
    finally:
        http1_bench.server_command = base_command
        if base_path is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = base_path


def size_arg(text: str) -> int:
    units = {"KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}
    for unit, factor in units.items():
        if text.endswith(unit):
            return int(text[:-len(unit)]) * factor
    return int(text)


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--only", default="",
                   help=f"servers, protocols and/or applications ({', '.join(SERVERS + PROTOCOLS + tuple(APPS))})")
    p.add_argument("--conns", default="1,1000", help="connection counts (default 1,1000)")
    p.add_argument("--depth", type=int, default=32,
                   help="requests in flight on a lone connection (default 32)")
    p.add_argument("--seconds", type=float, default=10.0, help="the flood's length (default 10)")
    p.add_argument("--settle", type=float, default=8.0,
                   help="seconds after the flood before the stop (default 8)")
    p.add_argument("--honest-size", type=size_arg, default=256 << 20,
                   help="bytes each well-behaved client moves (default 256MiB; 0: none)")
    p.add_argument("--honest-timeout", type=float, default=120.0)
    p.add_argument("--velmor-python", default=sys.executable, help="the Python that runs velmor")
    return p


def selection(only: str) -> tuple[list[str], list[str], list[str]]:
    names = {s.strip() for s in only.split(",") if s.strip()}
    unknown = names - set(SERVERS) - set(PROTOCOLS) - set(APPS)
    if unknown:
        raise SystemExit(f"--only: unknown names {sorted(unknown)}")
    pick = lambda all_, chosen: [x for x in all_ if not chosen or x in chosen]  # noqa: E731
    return (pick(SERVERS, names & set(SERVERS)), pick(PROTOCOLS, names & set(PROTOCOLS)),
            pick(list(APPS), names & set(APPS)))


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    servers, protocols, app_names = selection(args.only)
    conn_counts = [int(c) for c in args.conns.split(",")]
    log_dir = Path(tempfile.mkdtemp(prefix="velmor-head-floods-"))
    upload = log_dir / "upload.bin"
    with open(upload, "wb") as f:
        left = args.honest_size
        while left > 0:
            piece = os.urandom(min(left, 1 << 20))
            f.write(piece)
            left -= len(piece)
    print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; velmor from "
          f"{args.velmor_python}; flood {args.seconds:g} s; RSS of the serving process in MB "
          f"(peak and after: growth above its start; after = {args.settle:g} s after the flood); "
          f"probe latencies in ms; stop = SIGTERM to exit in s")
    print(f"{'server':<10} {'pr':<3} {'app':<7} {'conns':>5} {'answers':>9} {'reconn':>6} "
          f"{'start':>6} {'peak':>8} {'after':>8} {'VmHWM':>6} {'CPU s':>6} {'probes':>5} "
          f"{'fail':>5} {'p50':>6} {'max':>6} {'stop':>6} {'ERR':>4}  well-behaved")
    with serving_this_app():
        for app_name in app_names:
            for protocol in protocols:
                for conns in conn_counts:
                    for name in ("velmor", PEER[protocol]):
                        if name in servers:
                            print_outcome(run(name, protocol, app_name, conns, args, log_dir, upload))
    print(f"server logs: {log_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
