#!/usr/bin/env python3
"""Well-behaved uploads: every byte arrives, and how fast. velmor beside uvicorn (HTTP/1.1)
and hypercorn (HTTP/2) from the same run.

Each case gets a fresh server serving bench/apps.py on 127.0.0.1 with its default settings
(the commands of bench/http1_bench.py: velmor with the access log off, uvicorn with
httptools + uvloop, hypercorn with one uvloop worker). The clients upload one file of
--size bytes (1 GiB by default; a random block with each 4 KiB stamped with its offset,
so that lost, repeated or reordered pieces all change its CRC-32) to `POST /upload`, whose
application reads the body as it arrives, keeping only its length and CRC-32, and answers
200 only when both are what the query string says (else 422):

- `h1-curl` (velmor, uvicorn): curl over HTTP/1.1, the file streamed with `-T` (and curl's
  own `Expect: 100-continue`);
- `h2-curl` (velmor, hypercorn): the same with `--http2-prior-knowledge`;
- `h2-nghttp` (velmor, hypercorn): nghttp's `-d`, HTTP/2 with prior knowledge;
- `h2load-64k`, `h2load-16m` (velmor, hypercorn): h2load posting the first 64 KiB or
  16 MiB of the file over --h2load-clients connections (more when a connection would carry
  over 1,000 requests: hypercorn ends a connection after 1,000 by default, and h2load does
  not connect again) with --h2load-streams streams each, as many requests as make --size
  in all; every answer must be a 2xx.

Printed per case and server: the bytes uploaded, the wall time of the client's run, the
throughput (MB/s), the server's CPU (utime + stime of its process tree from /proc, split
into the asyncio loop thread, where the application's CRC runs, and the network threads:
velmor's `velmor-net-*`) as milliseconds per MB, the client's CPU, and the check: `ok`
when every upload was answered 200 with the right length and CRC-32, else what went wrong.
The ratio column is velmor's MB/s over the peer's; a run whose check failed gets none.

    .venv/bin/python bench/upload_bench.py [--size 1GiB] [--only CASES,SERVERS]
                                           [--velmor-python PATH] [--repeat 1]

`--velmor-python` runs velmor from another interpreter (e.g. another build's .venv): run
the script alternately with two builds to compare them. Loopback only; every client run
has a deadline (--timeout).
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import h2_bench  # noqa: E402  (h2load's summary)
import hostile_held_input as held  # noqa: E402  (server start-up with --velmor-python, sizes)
import http1_bench  # noqa: E402  (CPU of a process tree by thread)

CASES = ("h1-curl", "h2-curl", "h2-nghttp", "h2load-64k", "h2load-16m")
SERVERS = ("velmor", "uvicorn", "hypercorn")
PEERS = {"h1-curl": ("velmor", "uvicorn"), "h2-curl": ("velmor", "hypercorn"),
         "h2-nghttp": ("velmor", "hypercorn"), "h2load-64k": ("velmor", "hypercorn"),
         "h2load-16m": ("velmor", "hypercorn")}
TOOLS = {"h1-curl": "curl", "h2-curl": "curl", "h2-nghttp": "nghttp", "h2load-64k": "h2load",
         "h2load-16m": "h2load"}
H2LOAD_BODY = {"h2load-64k": 64 * 1024, "h2load-16m": 16 * 1024 * 1024}
MB = 1e6


def write_upload(path: Path, size: int) -> None:
    """`size` bytes: one random MiB repeated, each 4 KiB stamped with its own offset."""
    block = bytearray(os.urandom(1 << 20))
    with open(path, "wb") as f:
        for start in range(0, size, len(block)):
            for offset in range(0, len(block), 4096):
                struct.pack_into(">Q", block, offset, start + offset)
            f.write(block[:size - start])


def crc_of(path: Path, size: int) -> str:
    crc = 0
    with open(path, "rb") as f:
        left = size
        while left:
            chunk = f.read(min(left, 1 << 20))
            if not chunk:
                raise ValueError(f"{path} holds fewer than {size} bytes")
            crc = zlib.crc32(chunk, crc)
            left -= len(chunk)
    return f"{crc:08x}"


@dataclass
class Run:
    case: str
    server: str
    bytes: int
    seconds: float
    cpu: http1_bench.CpuSplit
    client_cpu: float
    check: str

    @property
    def mb_per_s(self) -> float:
        return self.bytes / MB / self.seconds if self.seconds else 0.0

    def ms_per_mb(self, seconds: float) -> float:
        return seconds * 1e3 / (self.bytes / MB) if self.bytes else float("nan")


def client_command(case: str, url: str, file: Path, log: Path, args: argparse.Namespace,
                   requests: int) -> list[str]:
    if case in ("h1-curl", "h2-curl"):
        version = ["--http1.1"] if case == "h1-curl" else ["--http2-prior-knowledge"]
        return ["curl", "-sS", *version, "-X", "POST", "-T", str(file), "-o", "-",
                "-w", "\nstatus %{http_code}\n", "--max-time", str(args.timeout), url]
    if case == "h2-nghttp":
        return ["nghttp", "-d", str(file), "-t", str(args.timeout), url]
    return ["h2load", "-d", str(file), "-n", str(requests), "-c", str(h2load_connections(requests, args)),
            "-m", str(args.h2load_streams), "--log-file", str(log), url]


# hypercorn ends an HTTP/2 connection after this many requests by default (its
# keep_alive_max_requests), and h2load does not connect again.
REQUESTS_PER_CONNECTION = 1000


def h2load_connections(requests: int, args: argparse.Namespace) -> int:
    """--h2load-clients, raised so that no connection carries more than 1,000 requests,
    and never more than the requests."""
    return min(requests, max(args.h2load_clients, -(-requests // REQUESTS_PER_CONNECTION)))


def check_answer(case: str, out: str, log: Path, expected: str, requests: int) -> str:
    """`ok`, or what was wrong with the client's answer."""
    if case.startswith("h2load"):
        try:
            r = h2_bench.parse_h2load(out, log)
        except RuntimeError as e:
            return f"h2load: {str(e).splitlines()[0]}"
        if r.succeeded != requests or r.non_2xx or r.failed or r.errored or r.timeout:
            return (f"{r.succeeded}/{requests} succeeded, {r.non_2xx} not 2xx, {r.failed} failed, "
                    f"{r.errored} errored, {r.timeout} timed out")
        return "ok"
    body = out.strip()
    if case != "h2-nghttp":
        status = re.search(r"status (\d+)$", body)
        if not status or status.group(1) != "200":
            return f"status {status.group(1) if status else '?'}: {body[:80]!r}"
        body = body[:status.start()].strip()
    return "ok" if body == expected else f"answer {body[:80]!r}, expected {expected!r}"


def run_case(case: str, name: str, file: Path, size: int, crc: str, args: argparse.Namespace,
             log_dir: Path) -> Run:
    body = min(H2LOAD_BODY.get(case, size), size)
    requests = max(1, size // body) if case.startswith("h2load") else 1
    url_crc = crc if body == size else crc_of(file, body)
    part = file
    if body != size:
        part = log_dir / f"upload-{body}"
        if not part.exists():
            with open(file, "rb") as src, open(part, "wb") as dst:
                dst.write(src.read(body))
    server = held.start_server(name, log_dir, args.velmor_python)
    try:
        url = f"http://127.0.0.1:{server.port}/upload?size={body}&crc32={url_crc}"
        log = log_dir / f"{case}-{name}.h2load.log"
        cmd = client_command(case, url, part, log, args, requests)
        cpu_before = http1_bench.tree_cpu(server.proc.pid, native=False)
        client_before = http1_bench.children_cpu_seconds()
        began = time.monotonic()
        try:
            done = subprocess.run(cmd, capture_output=True, text=True, timeout=args.timeout + 30)
        except subprocess.TimeoutExpired:
            done = None
        seconds = time.monotonic() - began
        cpu = http1_bench.tree_cpu(server.proc.pid, native=False) - cpu_before
        client_cpu = http1_bench.children_cpu_seconds() - client_before
        if done is None:
            check = f"{cmd[0]} did not end within {args.timeout + 30} s"
        elif done.returncode != 0:
            check = f"{cmd[0]} exited {done.returncode}: {(done.stderr.strip().splitlines() or [''])[-1][:80]}"
        else:
            check = check_answer(case, done.stdout, log, f"{body} {url_crc}", requests)
        return Run(case, name, body * requests, seconds, cpu, client_cpu, check)
    finally:
        held.stop_server(server)


def print_runs(runs: list[Run]) -> None:
    print(f"{'case':<12} {'server':<10} {'MB':>7} {'s':>7} {'MB/s':>8} {'ratio':>6} "
          f"{'srv ms/MB':>9} {'loop':>6} {'net':>6} {'other':>6} {'client s':>8}  check")
    # A run whose check failed has no throughput worth the name.
    best: dict[tuple[str, str], float] = {}
    for r in runs:
        if r.check == "ok":
            best[(r.case, r.server)] = max(best.get((r.case, r.server), 0.0), r.mb_per_s)
    for r in runs:
        peer = next((s for s in PEERS[r.case] if s != "velmor"), None)
        ratio = ""
        if r.server == "velmor" and r.check == "ok" and peer and best.get((r.case, peer)):
            ratio = f"{r.mb_per_s / best[(r.case, peer)]:.2f}"
        rate = f"{r.mb_per_s:.1f}" if r.check == "ok" else "-"
        print(f"{r.case:<12} {r.server:<10} {r.bytes / MB:>7.0f} {r.seconds:>7.2f} "
              f"{rate:>8} {ratio:>6} {r.ms_per_mb(r.cpu.total):>9.2f} "
              f"{r.ms_per_mb(r.cpu.loop):>6.2f} {r.ms_per_mb(r.cpu.network):>6.2f} "
              f"{r.ms_per_mb(r.cpu.other):>6.2f} {r.client_cpu:>8.2f}  {r.check}", flush=True)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--size", type=held.sizes, default=1 << 30, help="bytes per case (1GiB)")
    p.add_argument("--only", default="", help=f"cases and/or servers ({', '.join(CASES + SERVERS)})")
    p.add_argument("--velmor-python", default=sys.executable, help="the Python that runs velmor")
    p.add_argument("--repeat", type=int, default=1, help="runs of each case and server")
    p.add_argument("--h2load-clients", type=int, default=4)
    p.add_argument("--h2load-streams", type=int, default=16)
    p.add_argument("--timeout", type=int, default=300, help="seconds a client run may take")
    args = p.parse_args(argv)
    only = {s.strip() for s in args.only.split(",") if s.strip()}
    if only - set(CASES) - set(SERVERS):
        p.error(f"--only: unknown names {sorted(only - set(CASES) - set(SERVERS))}")
    cases = [c for c in CASES if not (only & set(CASES)) or c in only]
    servers = [s for s in SERVERS if not (only & set(SERVERS)) or s in only]
    missing = sorted({TOOLS[c] for c in cases if not shutil.which(TOOLS[c])})
    if missing:
        p.error(f"not installed: {', '.join(missing)} (make setup installs them)")
    with tempfile.TemporaryDirectory(prefix="velmor-upload-") as tmp:
        log_dir = Path(tmp)
        file = log_dir / "upload"
        write_upload(file, args.size)
        crc = crc_of(file, args.size)
        print(f"machine: {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; velmor from "
              f"{args.velmor_python}; {args.size:,} bytes per case; server CPU in ms per MB "
              f"(loop thread, network threads, other); ratio: velmor MB/s / the peer's")
        runs = []
        for case in cases:
            for name in PEERS[case]:
                if name in servers:
                    for _ in range(args.repeat):
                        runs.append(run_case(case, name, file, args.size, crc, args, log_dir))
        print_runs(runs)
        return 0 if all(r.check == "ok" for r in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
