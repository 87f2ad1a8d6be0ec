#!/usr/bin/env python3
"""WebSocket echo throughput of velmor beside uvicorn (its `websockets` implementation),
measured in the same run.

Each server in turn serves tests/e2e/apps/ws_echo.py on loopback. Client processes hold
`--connections` WebSocket connections between them; each connection sends a message, waits
for its echo, checks it byte for byte and sends the next one, for `--warmup` and then
`--duration` measured seconds per scenario:

- `text-32`: 32-byte text messages;
- `binary-64k`: 64 KiB binary messages;
- both again with permessage-deflate (`-deflate`): the client offers
  `permessage-deflate; client_no_context_takeover`, requires the server to accept it,
  sends each message compressed on its own and inflates the server's compressed echoes.

The payloads are JSON records (truncated to size), so deflate has realistic work to do.

    .venv/bin/python bench/ws_bench.py [--duration 10] [--warmup 3] [--connections 64]
                                       [--clients 4] [--only velmor,uvicorn,text-32,...]

Around the measured window the script reads the server's CPU time (utime + stime of the
server's process tree, from /proc) and that of its main threads (each server's event-loop
thread, where all Python code runs; for velmor the network threads are the rest), and the
tree's minor page faults (memory the allocator gave back to the system and took again); the
client processes report their own CPU. velmor is skipped with a message while it does not
accept WebSocket upgrades (a probe handshake decides). Ratios are velmor / uvicorn.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import contextlib
import hashlib
import json
import multiprocessing
import os
import random
import struct
import sys
import tempfile
import time
import zlib
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests" / "autobahn"))
from http1_bench import CLK_TCK, _stat_fields, process_tree  # noqa: E402  (the same /proc readings)
import driver  # noqa: E402  (server presets, the process wrapper and the handshake probe)

SERVERS = ("velmor", "uvicorn")
SCENARIOS = ("text-32", "binary-64k", "text-32-deflate", "binary-64k-deflate")
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
DEFLATE_OFFER = "permessage-deflate; client_no_context_takeover"


def payload_for(scenario: str) -> tuple[int, bytes]:
    """(opcode, payload) of a scenario's message: JSON records, the kind of data live
    dashboards and feeds send (deflate shrinks the 64 KiB one about sixfold)."""
    size = 32 if scenario.startswith("text-32") else 64 * 1024
    rng = random.Random(size)
    records, length = [], 0
    while length < size:
        record = {"id": len(records), "user": rng.choice(("ada", "bob", "cy", "dee", "eve")),
                  "ts": 1765700000 + rng.randrange(10**6), "price": round(rng.uniform(1, 1000), 2),
                  "qty": rng.randrange(100), "side": rng.choice(("buy", "sell"))}
        records.append(record)
        length += len(json.dumps(record)) + 2
    data = json.dumps(records).encode()[:size]
    return (0x1 if scenario.startswith("text") else 0x2), data


def client_frame(opcode: int, payload: bytes, deflate: bool) -> bytes:
    """One masked client frame carrying the whole message; built once and sent over and
    over (each message is compressed on its own, so the bytes never depend on the past)."""
    first = 0x80 | opcode
    if deflate:
        compressor = zlib.compressobj(1, zlib.DEFLATED, -15)
        payload = compressor.compress(payload) + compressor.flush(zlib.Z_SYNC_FLUSH)
        payload = payload[:-4]  # the empty stored block's 00 00 ff ff
        first |= 0x40
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = bytes([first, 0x80 | n])
    elif n < 65536:
        head = bytes([first, 0x80 | 126]) + struct.pack("!H", n)
    else:
        head = bytes([first, 0x80 | 127]) + struct.pack("!Q", n)
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
    masked = (int.from_bytes(payload, "big") ^ key).to_bytes(n, "big") if n else b""
    return head + mask + masked


def control_frame(opcode: int, payload: bytes) -> bytes:
    mask = os.urandom(4)
    return (bytes([0x80 | opcode, 0x80 | len(payload)]) + mask
            + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


# ---- the client (runs in each client process) ----------------------------------------------

class EchoConnection(asyncio.Protocol):
    """One connection: handshake, then send / await the echo / check it, in a loop."""

    def __init__(self, host: str, port: int, opcode: int, payload: bytes, deflate: bool,
                 connected: asyncio.Future):
        self.host, self.port = host, port
        self.opcode, self.payload, self.deflate = opcode, payload, deflate
        self.frame = client_frame(opcode, payload, deflate)
        self.connected = connected
        self.transport = None
        self.buf = bytearray()
        self.in_handshake = True
        self.key = base64.b64encode(os.urandom(16))
        self.inflater = zlib.decompressobj(-15)
        self.message: list[bytes] = []
        self.message_compressed = False
        self.running = False
        self.echoes = 0
        self.errors: list[str] = []

    def connection_made(self, transport):
        self.transport = transport
        extension = f"Sec-WebSocket-Extensions: {DEFLATE_OFFER}\r\n" if self.deflate else ""
        transport.write((f"GET / HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
                         "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                         f"Sec-WebSocket-Key: {self.key.decode()}\r\n"
                         f"Sec-WebSocket-Version: 13\r\n{extension}\r\n").encode())

    def connection_lost(self, exc):
        if self.running:
            self.errors.append(f"connection lost: {exc!r}")
            self.running = False
        if not self.connected.done():
            self.connected.set_exception(ConnectionError(f"closed during the handshake: {exc!r}"))

    def fail(self, why: str) -> None:
        self.errors.append(why)
        self.running = False
        if not self.connected.done():
            self.connected.set_exception(ConnectionError(why))
        self.transport.abort()

    def start(self) -> None:
        self.running = True
        self.transport.write(self.frame)

    def stop(self) -> None:
        self.running = False
        if not self.transport.is_closing():
            self.transport.write(control_frame(0x8, struct.pack("!H", 1000)))
            self.transport.close()

    def data_received(self, data: bytes) -> None:
        self.buf += data
        if self.in_handshake:
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                return
            self.handshake(bytes(self.buf[:end]).decode("latin-1"))
            del self.buf[:end + 4]
            if self.in_handshake:
                return
        self.parse()

    def handshake(self, head: str) -> None:
        lines = head.split("\r\n")
        if not lines[0].startswith("HTTP/1.1 101"):
            return self.fail(f"upgrade answered {lines[0]!r}")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        accept = base64.b64encode(hashlib.sha1(self.key + WS_GUID).digest()).decode()
        if headers.get("sec-websocket-accept") != [accept]:
            return self.fail("wrong Sec-WebSocket-Accept")
        extensions = ",".join(headers.get("sec-websocket-extensions", []))
        if self.deflate != ("permessage-deflate" in extensions):
            return self.fail(f"permessage-deflate {'offered' if self.deflate else 'not offered'} "
                             f"but the answer's extensions are {extensions!r}")
        self.in_handshake = False
        self.connected.set_result(self)

    def parse(self) -> None:
        buf = self.buf
        while len(buf) >= 2:
            b0, b1 = buf[0], buf[1]
            length, offset = b1 & 0x7F, 2
            if length == 126:
                if len(buf) < 4:
                    return
                length, offset = struct.unpack_from("!H", buf, 2)[0], 4
            elif length == 127:
                if len(buf) < 10:
                    return
                length, offset = struct.unpack_from("!Q", buf, 2)[0], 10
            if b1 & 0x80:
                return self.fail("the server masked a frame")
            end = offset + length
            if len(buf) < end:
                return
            payload = bytes(buf[offset:end])
            del buf[:end]
            self.frame_received(b0, payload)

    def frame_received(self, b0: int, payload: bytes) -> None:
        opcode = b0 & 0x0F
        if opcode == 0x9:  # the server's keep-alive ping
            self.transport.write(control_frame(0xA, payload))
            return
        if opcode == 0xA:
            return
        if opcode == 0x8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            if self.running:
                self.fail(f"the server closed the session ({code})")
            return
        if opcode != 0x0:
            if opcode != self.opcode:
                return self.fail(f"echo came back with opcode {opcode}")
            self.message_compressed = bool(b0 & 0x40)
        self.message.append(payload)
        if not b0 & 0x80:
            return  # more fragments follow
        data = b"".join(self.message)
        self.message.clear()
        if self.message_compressed:
            data = self.inflater.decompress(data + b"\x00\x00\xff\xff")
        if data != self.payload:
            return self.fail(f"echo of {len(self.payload)} bytes came back as {len(data)} "
                             "different bytes")
        self.echoes += 1
        if self.running:
            self.transport.write(self.frame)


def client_process(port: int, connections: int, scenario: str, pipe) -> None:
    """Opens the connections, says "ready", then runs between the times the parent sends."""
    try:
        import uvloop
        loop = uvloop.new_event_loop()
    except ImportError:
        loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    opcode, payload = payload_for(scenario)
    deflate = scenario.endswith("-deflate")

    async def run():
        protocols = []
        for _ in range(connections):
            connected = loop.create_future()
            await loop.create_connection(
                lambda: EchoConnection("127.0.0.1", port, opcode, payload, deflate, connected),
                "127.0.0.1", port)
            protocols.append(await asyncio.wait_for(connected, 10))
        pipe.send("ready")
        start_at, measure_at, end_at = await loop.run_in_executor(None, pipe.recv)
        await asyncio.sleep(max(0.0, start_at - time.monotonic()))
        for p in protocols:
            p.start()
        await asyncio.sleep(max(0.0, measure_at - time.monotonic()))
        before = sum(p.echoes for p in protocols), time.process_time()
        await asyncio.sleep(max(0.0, end_at - time.monotonic()))
        after = sum(p.echoes for p in protocols), time.process_time()
        for p in protocols:
            p.stop()
        await asyncio.sleep(0.2)  # let the close frames go out
        errors = [e for p in protocols for e in p.errors]
        return {"echoes": after[0] - before[0], "cpu": after[1] - before[1], "errors": errors}

    try:
        pipe.send(loop.run_until_complete(run()))
    except Exception as error:  # reported to the parent, which prints it
        pipe.send({"fatal": repr(error)})
    finally:
        loop.close()


def server_cpu_seconds(root: int) -> tuple[float, float, int]:
    """(CPU seconds of every thread of the server's process tree, of their main threads,
    the tree's minor page faults), read in one pass so that the difference of the first two
    is the other threads' exact share."""
    total = main = faults = 0
    for pid in process_tree(root):
        if (process := _stat_fields(pid)) is not None:
            faults += int(process[7])  # minflt, of all the process's threads
        with contextlib.suppress(OSError):
            for tid in os.listdir(f"/proc/{pid}/task"):
                fields = _stat_fields(pid, f"task/{tid}/stat")
                if fields is not None:
                    ticks = int(fields[11]) + int(fields[12])  # utime + stime
                    total += ticks
                    main += ticks if int(tid) == pid else 0
    return total / CLK_TCK, main / CLK_TCK, faults


# ---- one measurement -------------------------------------------------------------------

@dataclass
class Measurement:
    messages: int
    seconds: float
    server_cpu: float
    loop_cpu: float
    server_faults: int
    client_cpu: float
    clients: int
    errors: list

    @property
    def rate(self) -> float:
        return self.messages / self.seconds

    def per_message_us(self, cpu: float) -> float:
        return cpu / self.messages * 1e6 if self.messages else float("nan")


def measure(server: driver.Server, scenario: str, args) -> Measurement:
    context = multiprocessing.get_context("fork")
    shares = [args.connections // args.clients + (i < args.connections % args.clients)
              for i in range(args.clients)]
    pipes, procs = [], []
    for share in shares:
        parent, child = context.Pipe()
        proc = context.Process(target=client_process, args=(server.port, share, scenario, child))
        proc.start()
        pipes.append(parent)
        procs.append(proc)
    try:
        for pipe in pipes:
            if not pipe.poll(30):
                raise RuntimeError("a client process did not connect within 30 s")
            message = pipe.recv()
            if message != "ready":
                raise RuntimeError(f"a client process failed to connect: {message}")
        start_at = time.monotonic() + 0.2
        measure_at = start_at + args.warmup
        end_at = measure_at + args.duration
        for pipe in pipes:
            pipe.send((start_at, measure_at, end_at))
        time.sleep(max(0.0, measure_at - time.monotonic()))
        cpu0, loop0, faults0 = server_cpu_seconds(server.proc.pid)
        time.sleep(max(0.0, end_at - time.monotonic()))
        cpu1, loop1, faults1 = server_cpu_seconds(server.proc.pid)
        results = []
        for pipe in pipes:
            if not pipe.poll(30):
                raise RuntimeError("a client process did not report within 30 s")
            results.append(pipe.recv())
    finally:
        for proc in procs:
            proc.join(10)
            if proc.is_alive():
                proc.kill()
                proc.join()
    fatal = [r["fatal"] for r in results if "fatal" in r]
    if fatal:
        raise RuntimeError(f"client failure: {fatal[0]}")
    return Measurement(messages=sum(r["echoes"] for r in results), seconds=args.duration,
                       server_cpu=cpu1 - cpu0, loop_cpu=loop1 - loop0,
                       server_faults=faults1 - faults0,
                       client_cpu=sum(r["cpu"] for r in results), clients=len(results),
                       errors=[e for r in results for e in r["errors"]])


# ---- report ----------------------------------------------------------------------------

ROWS = (
    ("messages/s", lambda m: m.rate, "{:,.0f}"),
    ("server CPU (cores)", lambda m: m.server_cpu / m.seconds, "{:.2f}"),
    ("server CPU µs/message", lambda m: m.per_message_us(m.server_cpu), "{:.1f}"),
    ("  loop thread µs/msg", lambda m: m.per_message_us(m.loop_cpu), "{:.1f}"),
    ("  other threads µs/msg", lambda m: m.per_message_us(m.server_cpu - m.loop_cpu), "{:.1f}"),
    ("server page faults/msg", lambda m: m.server_faults / max(m.messages, 1), "{:.2f}"),
    ("client CPU (cores)", lambda m: m.client_cpu / m.seconds, "{:.2f}"),
    ("client CPU µs/message", lambda m: m.per_message_us(m.client_cpu), "{:.1f}"),
    ("errors", lambda m: len(m.errors), "{:d}"),
)


def print_table(scenario: str, results: dict[str, Measurement], args) -> None:
    print(f"\n{scenario}: {args.connections} connections over {args.clients} client processes, "
          f"{args.warmup:g} s warm-up + {args.duration:g} s")
    names = [n for n in SERVERS if n in results]
    with_ratio = "velmor" in results and "uvicorn" in results
    print(f"{'':24}" + "".join(f"{n:>14}" for n in names)
          + (f"{'velmor/uvicorn':>16}" if with_ratio else ""))
    for label, get, fmt in ROWS:
        line = f"{label:24}" + "".join(f"{fmt.format(get(results[n])):>14}" for n in names)
        if with_ratio and label != "errors":
            base = get(results["uvicorn"])
            line += f"{get(results['velmor']) / base if base else float('nan'):>16.2f}"
        print(line)
    for n in names:
        m = results[n]
        busy = m.client_cpu / (m.seconds * m.clients)
        if busy > 0.9:
            print(f"warning: the client processes were {busy:.0%} busy against {n}; the client "
                  "may be the bottleneck (raise --clients)")
        if m.errors:
            print(f"warning: {n} had {len(m.errors)} errors, first: {m.errors[0]}")


def server_command(name: str, port: int) -> list[str]:
    if name == "uvicorn":
        # The same options as the HTTP benchmark's uvicorn, with its websockets implementation.
        return driver.server_command("uvicorn", port, ["--loop", "uvloop", "--http", "httptools"])
    return driver.server_command(name, port, VELMOR_ARGS)


VELMOR_ARGS: list[str] = []


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=10.0, help="measured seconds per scenario (default 10)")
    parser.add_argument("--warmup", type=float, default=3.0, help="warm-up seconds per scenario (default 3)")
    parser.add_argument("--connections", type=int, default=64, help="connections (default 64)")
    parser.add_argument("--clients", type=int, default=4, help="client processes (default 4)")
    parser.add_argument("--only", default="",
                        help="comma-separated servers and/or scenarios "
                             f"(servers: {', '.join(SERVERS)}; scenarios: {', '.join(SCENARIOS)})")
    parser.add_argument("--velmor-args", default="", help="extra velmor options")
    args = parser.parse_args(argv)
    VELMOR_ARGS[:] = args.velmor_args.split()
    only = {item.strip() for item in args.only.split(",") if item.strip()}
    if unknown := only - set(SERVERS) - set(SCENARIOS):
        parser.error(f"--only: unknown names {sorted(unknown)}")
    if not 1 <= args.clients <= args.connections:
        parser.error("--clients must be between 1 and --connections")
    servers = [s for s in SERVERS if not (only & set(SERVERS)) or s in only]
    scenarios = [s for s in SCENARIOS if not (only & set(SCENARIOS)) or s in only]

    print(f"machine: {os.cpu_count()} CPUs; python {sys.version.split()[0]}; "
          f"load average before: {os.getloadavg()[0]:.2f}")
    log_dir = Path(tempfile.mkdtemp(prefix="velmor-ws-bench-"))
    results: dict[str, dict[str, Measurement]] = {s: {} for s in scenarios}
    for name in servers:
        port = driver.free_port()
        with driver.Server(server_command(name, port), port, log_dir / f"{name}.log") as server:
            server.wait_listening()
            found = driver.probe("127.0.0.1", port)
            if not found.speaks:
                print(f"  {name}: skipped, it does not speak WebSocket yet (it {found.detail})")
                continue
            for scenario in scenarios:
                m = measure(server, scenario, args)
                results[scenario][name] = m
                print(f"  {name:8} {scenario:18} {m.rate:>10,.0f} msg/s  server CPU "
                      f"{m.server_cpu:.2f} s  client CPU {m.client_cpu:.2f} s"
                      + (f"  {len(m.errors)} errors" if m.errors else ""), flush=True)
    for scenario in scenarios:
        if results[scenario]:
            print_table(scenario, results[scenario], args)
    print(f"\nserver logs: {log_dir}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
