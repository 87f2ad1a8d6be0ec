#!/usr/bin/env python3
"""HTTP/2 cleartext (prior knowledge) throughput of velmor beside hypercorn and h2o, measured
in the same run, with velmor's own HTTP/1.1 hello-world figure for comparison.

h2load drives each server with two scenarios: a hello-world GET and a 64 KiB POST that the
application echoes back, both at `-c16 -m32` (16 connections, 32 concurrent streams each)
by default. Each run gets a warm-up run and then a measured run of --duration seconds.
The p99 latency is computed from h2load's per-request log (--log-file). Around the
measured run the server's CPU time is read per thread and split into the asyncio loop
thread, the network threads and everything else, as bench/http1_bench.py does.

    .venv/bin/python bench/h2_bench.py [--duration 10] [--warmup 3] [--clients 16]
                                       [--streams 32] [--threads 4] [--only velmor,hello,...]

The servers: velmor (access log off), hypercorn (one worker, uvloop worker class) and h2o
(one thread serving the same 14 bytes as a static file over h2c: the ceiling for a native
server with no Python in the path, hello scenario only; skipped when h2o is not
installed). "velmor-h1" is velmor's HTTP/1.1 hello world driven by wrk at --h1-connections
in the same run. Ratios are velmor / hypercorn and velmor / velmor-h1.
"""

from __future__ import annotations

import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import http1_bench as h1
from http1_bench import ECHO_SIZE, Measurement, Server, children_cpu_seconds

SERVERS = ("velmor", "hypercorn", "h2o")
SCENARIOS = ("hello", "echo")
SERVER_SCENARIOS = {"h2o": ("hello",)}


@dataclass
class H2loadResult:
    succeeded: int
    failed: int
    errored: int
    timeout: int
    non_2xx: int
    p50_ms: float
    p99_ms: float


def percentile(sorted_values: list[int], fraction: float) -> float:
    """Nearest-rank percentile."""
    if not sorted_values:
        return float("nan")
    index = min(len(sorted_values) - 1, max(0, math.ceil(fraction * len(sorted_values)) - 1))
    return float(sorted_values[index])


def parse_h2load(stdout: str, log: Path) -> H2loadResult:
    numbers: dict[str, int] = {}
    statuses: dict[str, int] = {}
    for line in stdout.splitlines():
        if line.startswith("requests:"):
            for part in line.split(":", 1)[1].split(","):
                value, name = part.split()
                numbers[name] = int(value)
        elif line.startswith("status codes:"):
            for part in line.split(":", 1)[1].split(","):
                value, name = part.split()
                statuses[name] = int(value)
    if "succeeded" not in numbers:
        raise RuntimeError(f"h2load gave no result:\n{stdout}")
    latencies = []
    for row in log.read_text().splitlines():
        columns = row.split("\t")
        if len(columns) >= 3 and columns[1].startswith("2"):
            latencies.append(int(columns[2]))
    latencies.sort()
    return H2loadResult(
        succeeded=numbers["succeeded"], failed=numbers.get("failed", 0),
        errored=numbers.get("errored", 0), timeout=numbers.get("timeout", 0),
        non_2xx=sum(v for k, v in statuses.items() if k != "2xx"),
        p50_ms=percentile(latencies, 0.50) / 1e3, p99_ms=percentile(latencies, 0.99) / 1e3)


def run_h2load(url: str, seconds: float, args: argparse.Namespace, log: Path,
               body: Path | None) -> tuple[str, float]:
    cmd = [args.h2load, "-c", str(args.clients), "-m", str(args.streams), "-t", str(args.threads),
           "-D", f"{seconds:g}", "--log-file", str(log)]
    if body is not None:
        cmd += ["-d", str(body), "-H", "content-type: application/octet-stream"]
    for header in args.header:
        cmd += ["-H", header]
    done = subprocess.run([*cmd, url], capture_output=True, text=True, timeout=seconds + 60)
    if done.returncode != 0:
        raise RuntimeError(f"h2load failed (exit {done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done.stdout, seconds


def measure(server: Server, scenario: str, args: argparse.Namespace, work: Path) -> Measurement:
    body = work / "echo.bin" if scenario == "echo" else None
    url = f"http://127.0.0.1:{server.port}{'/echo' if scenario == 'echo' else '/'}"
    log = work / f"{server.name}-{scenario}.log"
    if args.warmup > 0:
        run_h2load(url, args.warmup, args, log, body)
    cpu_before = server.cpu()
    client_before = children_cpu_seconds()
    stdout, seconds = run_h2load(url, args.duration, args, log, body)
    client_cpu = children_cpu_seconds() - client_before
    cpu = server.cpu() - cpu_before
    r = parse_h2load(stdout, log)
    errors = r.failed + r.errored + r.timeout + r.non_2xx
    return Measurement(requests=r.succeeded, seconds=seconds, p50_ms=r.p50_ms, p99_ms=r.p99_ms,
                       errors=errors, cpu=cpu, client_cpu=client_cpu,
                       extra={"failed": r.failed, "errored": r.errored, "timeout": r.timeout,
                              "non-2xx": r.non_2xx})


def measure_h1(server: Server, args: argparse.Namespace, work: Path) -> Measurement:
    """velmor's HTTP/1.1 hello world with wrk, as bench/http1_bench.py measures it."""
    script = work / "hello.lua"
    script.write_text(h1.WRK_REPORT)
    wrk_args = argparse.Namespace(wrk=args.wrk, threads=args.threads, warmup=args.warmup,
                                  duration=args.duration)
    return h1.measure(server, "hello", args.h1_connections, {"hello": script}, wrk_args)


# The HTTP/1.1 report's rows, without its CPU seconds.
ROWS = tuple(row for row in h1.ROWS if row[0] != "server CPU (s)")


def print_table(scenario: str, results: dict[str, Measurement], args: argparse.Namespace) -> None:
    what = "GET / (hello world)" if scenario == "hello" else f"POST /echo ({ECHO_SIZE // 1024} KiB echo)"
    print(f"\n{what}: h2load -c{args.clients} -m{args.streams} -t{args.threads}, "
          f"{args.warmup:g} s warm-up + {args.duration:g} s"
          + (f"; velmor-h1: wrk -t{args.threads} -c{args.h1_connections}" if "velmor-h1" in results else ""))
    names = [n for n in (*SERVERS, "velmor-h1") if n in results]
    ratios = [(a, b) for a, b in (("velmor", "hypercorn"), ("velmor", "velmor-h1"))
              if a in results and b in results]
    print(f"{'':26}" + "".join(f"{n:>12}" for n in names) + "".join(f"{a + '/' + b:>18}" for a, b in ratios))
    for label, get, fmt in ROWS:
        line = f"{label:26}" + "".join(f"{fmt.format(get(results[n])):>12}" for n in names)
        if label != "errors":
            for a, b in ratios:
                base = get(results[b])
                # Below 0.05 the figure is rounding noise of the CPU split: no ratio.
                line += f"{(get(results[a]) / base if abs(base) >= 0.05 else float('nan')):>18.2f}"
        print(line)
    for n in names:
        if results[n].errors:
            print(f"warning: {n} had errors: {results[n].extra}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=10.0, help="measured seconds per scenario (default 10)")
    parser.add_argument("--warmup", type=float, default=3.0, help="warm-up seconds per scenario (default 3)")
    parser.add_argument("--clients", type=int, default=16, help="h2load connections (-c, default 16)")
    parser.add_argument("--streams", type=int, default=32, help="h2load streams per connection (-m, default 32)")
    parser.add_argument("--threads", type=int, default=4, help="h2load and wrk threads (default 4)")
    parser.add_argument("--h1-connections", type=int, default=64,
                        help="wrk connections for velmor's HTTP/1.1 figure (default 64)")
    parser.add_argument("--only", default="",
                        help="comma-separated servers and/or scenarios to run "
                             f"(servers: {', '.join(SERVERS)}, velmor-h1; scenarios: {', '.join(SCENARIOS)})")
    parser.add_argument("--h2load", default=shutil.which("h2load") or "h2load", help="the h2load binary")
    parser.add_argument("--wrk", default=shutil.which("wrk") or "wrk", help="the wrk binary")
    parser.add_argument("--velmor-args", default="", help="extra velmor options, e.g. '--runtime-threads 2'")
    parser.add_argument("--header", action="append", default=[],
                        help="a header field every HTTP/2 request carries, e.g. 'cookie: a=1' "
                             "(repeatable: a repeated cookie goes as crumbs)")
    args = parser.parse_args(argv)
    # h2o's cleartext listener of the HTTP/1.1 benchmark also takes h2c with prior knowledge.
    h1.VELMOR_ARGS[:] = args.velmor_args.split()

    only = {item.strip() for item in args.only.split(",") if item.strip()}
    names = (*SERVERS, "velmor-h1")
    unknown = only - set(names) - set(SCENARIOS)
    if unknown:
        parser.error(f"--only: unknown names {sorted(unknown)}")
    servers = [s for s in names if not (only & set(names)) or s in only]
    for tool, name in (("h2o", "h2o"), (args.wrk, "velmor-h1")):
        if name in servers and shutil.which(tool) is None:
            if name in only:
                parser.error(f"--only {name}: {tool} is not installed")
            print(f"{tool} is not installed: {name} skipped")
            servers.remove(name)
    scenarios = [s for s in SCENARIOS if not (only & set(SCENARIOS)) or s in only]
    if args.threads > args.clients:
        parser.error("--threads must not exceed --clients")

    work = Path(tempfile.mkdtemp(prefix="velmor-h2-bench-"))
    (work / "echo.bin").write_bytes(os.urandom(ECHO_SIZE))
    print(f"machine: {os.cpu_count()} CPUs; python {sys.version.split()[0]}; "
          f"load average before: {os.getloadavg()[0]:.2f}")
    results: dict[str, dict[str, Measurement]] = {s: {} for s in scenarios}
    try:
        for name in servers:
            server = Server("velmor" if name == "velmor-h1" else name, work)
            try:
                server.wait_ready()
                server.check_answers()
                for scenario in scenarios:
                    if name == "velmor-h1":
                        if scenario != "hello":
                            continue
                        m = measure_h1(server, args, work)
                    elif scenario in SERVER_SCENARIOS.get(name, SCENARIOS):
                        m = measure(server, scenario, args, work)
                    else:
                        continue
                    results[scenario][name] = m
                    print(f"  {name:10} {scenario:6} {m.rps:>12,.0f} req/s  p99 {m.p99_ms:.2f} ms  "
                          f"server CPU {m.server_cpu:.2f} s  client CPU {m.client_cpu:.2f} s", flush=True)
            finally:
                server.stop()
        for scenario in scenarios:
            print_table(scenario, results[scenario], args)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
