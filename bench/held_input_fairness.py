#!/usr/bin/env python3
"""Honest clients beside clients that make the server hold input no rule may shed: credit
granted and never used, and bytes parked for streams whose applications read once and then
stop. velmor beside hypercorn (one uvloop worker), on 127.0.0.1, bounded in time.

A fresh server per run serves bench/hostile_ws.py's application with its default settings
(velmor: access log off, run by `--velmor-python`, so that two builds can be compared).

Attacks (`--attack`):

- `pin`: --pin-connections HTTP/2 connections (prior knowledge, each in a process of its
  own), each of which first opens `POST /upload` (an application that reads its body, so
  waits in receive()) and never sends on it, then --pin-streams streams `POST /readonce`
  (an application that takes one receive() and then sleeps), and sends on these as fast as
  the windows the server grants allow: the credit the waiting stream earns is spent on the
  streams that read once (bench/hostile_held_input.py's `h2-starve` client). A stream the
  server resets is replaced, a connection it ends is opened again.
- `credit`: --credit-connections HTTP/2 connections, each with one `POST /upload` (an
  application that reads) on which it sends one byte every --credit-tick seconds (so that
  no idle timer ends it): credit the server grants and the client never uses.
- `none`: no attacker, for comparison.

The honest clients, from the measuring process:

- `delayed`: an HTTP/2 upload of --upload-mib MiB to `POST /upload?delay=2` (an application
  that sleeps 2 s before its first receive()), started just before the attack;
- `upload`: the same to `POST /upload` (an application that reads as the body arrives),
  started --warmup seconds after the attack;
- `ws`: then one WebSocket session over HTTP/1.1 on `/echo` that sends binary messages of
  100 KB, 1 MiB, 8 MiB and 16 MB one after another, each once the previous echo came back
  whole, and answers the server's pings.

Each honest client must finish within --honest-timeout seconds (an upload: its 200; a
message: its echo). Printed per run: each honest client's outcome (its time, or how it
failed: the stream's reset code, a close code, a timeout), the attackers' counts (streams
opened and reset, DATA bytes sent), the serving process's peak RSS growth and its growth 5 s
after the clients left, and the fresh `GET /` requests a second client timed meanwhile, one
every 75 ms on a new connection. The exit status is 1 when an honest client failed.

    .venv/bin/python bench/held_input_fairness.py [--attack pin|credit|none]
                                                  [--server velmor|hypercorn]
                                                  [--velmor-python PATH] [--runs 1]
                                                  [--pin-connections 1] [--pin-streams 8]
                                                  [--credit-connections 200] [--json FILE]
"""

from __future__ import annotations

import argparse
import json
import os
import select
import selectors
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402

import hostile_held_input as held  # noqa: E402  (HTTP/2 frames, attack clients, sampler, prober)
import hostile_ws  # noqa: E402  (the application, frames, fresh GETs)
import ws_unfinished  # noqa: E402  (servers, WebSocket sessions)

MiB = held.MiB
MP = held.MP
ATTACKS = ("pin", "credit", "none")
SERVERS = ("velmor", "hypercorn")
WS_MESSAGES = (100_000, MiB, 8 * MiB, 16_000_000)


# ---- the credit attack -----------------------------------------------------------------------

def credit_client(port: int, count: int, tick: float, until: float, stop, results) -> None:
    """`count` connections, each with one `POST /upload` that gets a byte every `tick`
    seconds, until `until`; the PINGs and SETTINGS the server sends are answered."""
    stats = {"connections": 0, "ended_by_server": 0}
    block = held.request_block("POST", "/upload", f"127.0.0.1:{port}")
    selector = selectors.DefaultSelector()
    socks = []
    for _ in range(count):
        try:
            sock = held.connect(port)
        except OSError:
            continue
        sock.sendall(held.CLIENT_START + held.frame(held.HEADERS, held.END_HEADERS, 1, block))
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, held.FrameReader())
        socks.append(sock)
        stats["connections"] += 1
    next_tick = time.monotonic() + tick
    try:
        while time.monotonic() < until and not stop.is_set():
            for key, _ in selector.select(0.2):
                sock, reader = key.fileobj, key.data
                try:
                    data = sock.recv(1 << 16)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    stats["ended_by_server"] += 1
                    selector.unregister(sock)
                    continue
                out = b""
                for kind, flags, _, payload in reader.feed(data):
                    if kind == held.SETTINGS and not flags & held.ACK:
                        out += held.SETTINGS_ACK
                    elif kind == held.PING and not flags & held.ACK:
                        out += held.frame(held.PING, held.ACK, 0, payload)
                if out:
                    try:
                        sock.sendall(out)
                    except OSError:
                        pass
            if time.monotonic() >= next_tick:
                next_tick += tick
                for sock in socks:
                    try:
                        sock.send(held.frame(held.DATA, 0, 1, b"x"))
                    except OSError:
                        pass
    finally:
        selector.close()
        for sock in socks:
            sock.close()
        results.put(stats)


def launch(attack: str, port: int, args: argparse.Namespace, until: float, stop, results) -> list:
    procs = []

    def spawn(target, *a) -> None:
        p = MP.Process(target=target, args=a, daemon=True)
        p.start()
        procs.append(p)

    if attack == "pin":
        path = f"/readonce?{args.seconds + 30:g}"
        for _ in range(args.pin_connections):
            spawn(held.h2_park_client, port, path, args.pin_streams, until, stop, results, True)
    elif attack == "credit":
        for share in held.split(args.credit_connections, 4):
            spawn(credit_client, port, share, args.credit_tick, until, stop, results)
    return procs


# ---- the honest clients ------------------------------------------------------------------------

def h2_upload(port: int, path: str, size: int, timeout: float) -> dict:
    """One HTTP/2 upload (prior knowledge) of `size` bytes to `path`, as fast as the windows
    allow: its status and time, or how it failed."""
    start = time.monotonic()
    deadline = start + timeout
    try:
        sock = held.connect(port, timeout)
    except OSError as e:
        return {"ok": False, "how": f"not connected: {e}"}
    conn = h2.connection.H2Connection(
        h2.config.H2Configuration(client_side=True, header_encoding=None))
    conn.initiate_connection()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(b":method", b"POST"), (b":scheme", b"http"), (b":path", path.encode()),
                            (b":authority", b"127.0.0.1"), (b"content-length", str(size).encode())])
    chunk = b"\0" * 16384
    sent = 0
    status = None
    try:
        sock.setblocking(False)
        out = bytearray(conn.data_to_send())
        while time.monotonic() < deadline:
            while sent < size:
                room = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size,
                           size - sent, len(chunk))
                if room <= 0:
                    break
                conn.send_data(sid, chunk[:room], end_stream=sent + room == size)
                sent += room
            out += conn.data_to_send()
            readable, writable, _ = select.select([sock], [sock] if out else [], [], 0.1)
            if writable:
                try:
                    del out[:sock.send(out)]
                except BlockingIOError:
                    pass
            if not readable:
                continue
            data = sock.recv(1 << 16)
            if not data:
                return {"ok": False, "how": "connection closed", "sent": sent}
            for e in conn.receive_data(data):
                if isinstance(e, h2.events.ResponseReceived):
                    status = dict(e.headers).get(b":status", b"?").decode()
                elif isinstance(e, h2.events.StreamEnded) and e.stream_id == sid:
                    seconds = time.monotonic() - start
                    return {"ok": status == "200", "how": f"status {status}", "seconds": seconds}
                elif isinstance(e, h2.events.StreamReset) and e.stream_id == sid:
                    return {"ok": False, "how": f"reset {held.error_name(e.error_code)}",
                            "sent": sent}
                elif isinstance(e, h2.events.ConnectionTerminated):
                    return {"ok": False, "how": f"GOAWAY {held.error_name(e.error_code)}",
                            "sent": sent}
            out += conn.data_to_send()
        return {"ok": False, "how": f"not answered within {timeout:g} s", "sent": sent}
    except (OSError, h2.exceptions.H2Error) as e:
        return {"ok": False, "how": f"{type(e).__name__}: {e}"[:80], "sent": sent}
    finally:
        sock.close()


def ws_messages(port: int, sizes: tuple[int, ...], timeout: float) -> list[dict]:
    """One WebSocket session over HTTP/1.1 on /echo: each message once the previous echo came
    back whole, the server's pings answered; the outcome of each."""
    outcomes: list[dict] = []
    try:
        session = ws_unfinished.open_session("h1", port)
    except OSError as e:
        return [{"size": sizes[0], "ok": False, "how": f"not opened: {e}"[:80]}]
    try:
        for size in sizes:
            message = os.urandom(size)
            sent_at = time.monotonic()
            session.write(hostile_ws.masked(0x2, message))
            parts: list[bytes] = []
            echo = ending = None
            while echo is None and ending is None:
                for head, payload in session.pump(0.1):
                    opcode = head & 0x0F
                    if opcode == 0x9:
                        session.write(hostile_ws.masked(0xA, payload))
                    elif opcode == 0x8:
                        ending = f"closed {ws_unfinished.close_code(payload)}"
                    elif opcode in (0x0, 0x1, 0x2):
                        parts.append(payload)
                        if head & 0x80:
                            echo = b"".join(parts)
                ending = ending or session.ended
                if echo is None and ending is None and time.monotonic() - sent_at > timeout:
                    ending = f"no echo within {timeout:g} s"
            if ending is not None:
                outcomes.append({"size": size, "ok": False, "how": ending})
                break
            outcomes.append({"size": size, "ok": echo == message, "how": "echo" if echo == message
                             else "wrong echo", "seconds": time.monotonic() - sent_at})
    finally:
        session.close()
    return outcomes


# ---- one run -----------------------------------------------------------------------------------

def run(serving: ws_unfinished.Serving, attack: str, args: argparse.Namespace) -> dict:
    port, pid = serving.port, serving.pid
    stop = MP.Event()
    results = MP.Queue()
    start_kib = held.vm_kib(pid)
    sampler = held.Sampler(pid, start_kib + args.rss_limit_mib * 1024, stop)
    prober = held.Prober(port, hostile_ws.fresh_get)
    sampler.start()
    prober.start()
    honest: dict = {}
    delayed = threading.Thread(target=lambda: honest.update(delayed=h2_upload(
        port, "/upload?delay=2", args.upload_mib * MiB, args.honest_timeout)), daemon=True)
    delayed.start()
    time.sleep(0.2)  # its request is in before the attack starts
    start = time.monotonic()
    until = start + args.seconds
    procs = launch(attack, port, args, until, stop, results)
    try:
        time.sleep(args.warmup)
        honest["upload"] = h2_upload(port, "/upload", args.upload_mib * MiB, args.honest_timeout)
        honest["ws"] = ws_messages(port, WS_MESSAGES, args.honest_timeout)
        delayed.join(timeout=args.honest_timeout)
    finally:
        stop.set()
        parts = []
        deadline = time.monotonic() + 20
        while len(parts) < len(procs) and time.monotonic() < deadline:
            try:
                parts.append(results.get(timeout=0.2))
            except Exception:  # queue.Empty
                if not any(p.is_alive() for p in procs):
                    break
        for p in procs:
            p.join(timeout=5)
            if p.is_alive():
                p.kill()
                p.join()
        prober.done.set()
        prober.join()
    peak_kib = held.vm_kib(pid, "VmHWM")
    time.sleep(args.settle)
    after_kib = held.vm_kib(pid)
    sampler.done.set()
    sampler.join()
    figures = held.merge(parts)
    figures.pop("endings", None)
    return {"server": serving.name, "attack": attack, "honest": honest, "attackers": figures,
            "peak_mib": (peak_kib - start_kib) / 1024, "after_mib": (after_kib - start_kib) / 1024,
            "gets": prober.latencies, "get_failures": prober.failures}


def honest_ok(r: dict) -> bool:
    h = r["honest"]
    return (h.get("delayed", {}).get("ok", False) and h.get("upload", {}).get("ok", False)
            and len(h.get("ws", [])) == len(WS_MESSAGES) and all(m["ok"] for m in h["ws"]))


def describe(r: dict) -> str:
    def upload(o: dict) -> str:
        return f"{o['seconds']:.2f} s" if o.get("ok") else f"FAILED ({o.get('how')})"

    h = r["honest"]
    ws = ", ".join(f"{m['size'] / 1e6:g} MB " + (f"{m['seconds']:.2f} s" if m["ok"] else
                                                 f"FAILED ({m['how']})") for m in h.get("ws", []))
    a = r["attackers"]
    attackers = (f"attackers: {a.get('connections', 0)} connections, {a.get('ended_by_server', 0)} "
                 f"ended by the server, {a.get('streams_opened', 0)} streams opened, "
                 f"{a.get('streams_reset', 0)} reset, {a.get('data_bytes', 0) / MiB:.1f} MiB of DATA"
                 if r["attack"] != "none" else "no attackers")
    gets = r["gets"]
    get_text = (f"GET / median {statistics.median(gets) * 1e3:.1f} ms, max {max(gets) * 1e3:.1f} ms, "
                f"{r['get_failures']} failed" if gets else "no GET / answered")
    return (f"{r['server']:9} {r['attack']:6} {'ok  ' if honest_ok(r) else 'FAIL'} delayed upload "
            f"{upload(h.get('delayed', {}))}, upload {upload(h.get('upload', {}))}; ws {ws}\n"
            f"          {attackers}; RSS growth peak {r['peak_mib']:.0f} MiB, 5 s after "
            f"{r['after_mib']:.0f} MiB; {get_text}")


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--attack", choices=ATTACKS, default="pin")
    p.add_argument("--server", choices=SERVERS, default="velmor")
    p.add_argument("--velmor-python", default=sys.executable)
    p.add_argument("--runs", type=int, default=1)
    p.add_argument("--seconds", type=float, default=60.0, help="the attack's longest duration")
    p.add_argument("--warmup", type=float, default=3.0)
    p.add_argument("--settle", type=float, default=5.0)
    p.add_argument("--pin-connections", type=int, default=1)
    p.add_argument("--pin-streams", type=int, default=8)
    p.add_argument("--credit-connections", type=int, default=200)
    p.add_argument("--credit-tick", type=float, default=20.0)
    p.add_argument("--upload-mib", type=int, default=8)
    p.add_argument("--honest-timeout", type=float, default=30.0)
    p.add_argument("--rss-limit-mib", type=int, default=1800)
    p.add_argument("--json", default="")
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    # The servers import the application from here.
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")]))
    runs = []
    with tempfile.TemporaryDirectory(prefix="held-fairness-") as logs:
        for _ in range(args.runs):
            with ws_unfinished.Serving(args.server, args.velmor_python, Path(logs)) as serving:
                r = run(serving, args.attack, args)
            print(describe(r), flush=True)
            runs.append(r)
    if args.json:
        Path(args.json).write_text(json.dumps(runs, indent=1))
    return 0 if all(honest_ok(r) for r in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
