#!/usr/bin/env python3
"""HTTP/1.1 throughput of velmor beside uvicorn and hypercorn, measured in the same run.

Each server in turn serves bench/apps.py on loopback and is driven by wrk with two
scenarios: a hello-world GET and a 64 KiB POST that the application echoes back. Each
scenario gets a warm-up run and then a measured run; around the measured run the script
reads the server's CPU time (utime + stime of the server process and its children, from
/proc/<pid>/stat), the part of it spent on the main threads (each server's event-loop
thread, where all Python code runs) and the CPU time wrk itself used (so a saturated
client shows).

    .venv/bin/python bench/http1_bench.py [--duration 10] [--warmup 3] [--connections 64]
                                          [--threads 4] [--only velmor,uvicorn,hello,...]

The servers: velmor (access log off, default runtime_threads), uvicorn (httptools +
uvloop, one worker, no access log) and hypercorn (one worker, uvloop worker class, no
access log). Ratios are velmor / uvicorn: above 1 is better for requests/s, below 1 is
better for latency and CPU.
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
CLK_TCK = os.sysconf("SC_CLK_TCK")
ECHO_SIZE = 64 * 1024
HELLO_BODY = b"Hello, world!\n"

SERVERS = ("velmor", "uvicorn", "hypercorn")
SCENARIOS = ("hello", "echo")

# Printed by wrk's done() hook as one line of JSON after this marker.
REPORT_MARKER = "BENCH_RESULT "
WRK_REPORT = r"""
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'BENCH_RESULT {"requests": %d, "duration_us": %d, "bytes": %d, "p50_us": %d, ' ..
    '"p99_us": %d, "connect": %d, "read": %d, "write": %d, "status": %d, "timeout": %d}\n',
    summary.requests, summary.duration, summary.bytes, latency:percentile(50),
    latency:percentile(99), e.connect, e.read, e.write, e.status, e.timeout))
end
"""
WRK_POST_ECHO = f"""
wrk.method = "POST"
wrk.body = string.rep("x", {ECHO_SIZE})
wrk.headers["Content-Type"] = "application/octet-stream"
"""


# Extra velmor options (--velmor-args), e.g. "--runtime-threads 2".
VELMOR_ARGS: list[str] = []


def server_command(name: str, port: int) -> list[str]:
    py = sys.executable
    if name == "velmor":
        return [py, "-m", "velmor", "apps:app", "--host", "127.0.0.1", "--port", str(port),
                "--no-access-log", *VELMOR_ARGS]
    if name == "uvicorn":
        return [py, "-m", "uvicorn", "apps:app", "--host", "127.0.0.1", "--port", str(port),
                "--loop", "uvloop", "--http", "httptools", "--workers", "1",
                "--no-access-log", "--log-level", "warning"]
    if name == "hypercorn":
        return [py, "-m", "hypercorn", "apps:app", "--bind", f"127.0.0.1:{port}",
                "--workers", "1", "--worker-class", "uvloop", "--log-level", "warning"]
    raise ValueError(name)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- process CPU from /proc ----------------------------------------------------------

def _stat_fields(pid: int, path: str = "stat") -> list[str] | None:
    try:
        text = Path(f"/proc/{pid}/{path}").read_text()
    except OSError:
        return None
    # Fields after the parenthesised command name start with field 3 (state).
    return text[text.rindex(")") + 2:].split()


def process_tree(root: int) -> list[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = _stat_fields(int(entry))
            if fields is not None:
                children.setdefault(int(fields[1]), []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def tree_cpu_seconds(root: int, main_threads_only: bool = False) -> float:
    """utime + stime of `root` and its live descendants, in seconds; with
    `main_threads_only`, of their main threads only (where each server runs its event
    loop and so all of its Python code)."""
    total = 0
    for pid in process_tree(root):
        fields = _stat_fields(pid, f"task/{pid}/stat" if main_threads_only else "stat")
        if fields is not None:
            total += int(fields[11]) + int(fields[12])  # fields 14 and 15: utime, stime
    return total / CLK_TCK


def children_cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


# ---- servers -------------------------------------------------------------------------

class Server:
    def __init__(self, name: str, log_dir: Path):
        self.name = name
        self.port = free_port()
        self.log_path = log_dir / f"{name}.log"
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
        env.setdefault("NO_COLOR", "1")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(server_command(name, self.port), cwd=HERE, env=env,
                                     stdout=self._log, stderr=subprocess.STDOUT)

    def request(self, method: str, path: str, body: bytes | None = None) -> tuple[int, bytes]:
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            conn.request(method, path, body=body)
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def wait_ready(self, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.proc.returncode}; "
                                   f"see {self.log_path}:\n{self.log_path.read_text()[-2000:]}")
            try:
                self.request("GET", "/")
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"{self.name} did not answer within {timeout} s; see {self.log_path}")

    def check_answers(self) -> None:
        """One request per scenario, checked, before any load."""
        status, body = self.request("GET", "/")
        if status != 200 or body != HELLO_BODY:
            raise RuntimeError(f"{self.name}: GET / answered {status} {body[:60]!r}")
        payload = os.urandom(ECHO_SIZE)
        status, body = self.request("POST", "/echo", payload)
        if status != 200 or body != payload:
            raise RuntimeError(f"{self.name}: POST /echo answered {status} with {len(body)} "
                               f"bytes that {'match' if body == payload else 'do not match'}")

    def cpu_seconds(self) -> tuple[float, float]:
        """(the whole server's CPU seconds, its main threads' CPU seconds)."""
        return tree_cpu_seconds(self.proc.pid), tree_cpu_seconds(self.proc.pid, True)

    def stop(self) -> None:
        if self.proc.poll() is None:
            tree = process_tree(self.proc.pid)
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                for pid in reversed(tree):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.proc.wait()
        self._log.close()


# ---- wrk -----------------------------------------------------------------------------

@dataclass
class Measurement:
    requests: int
    seconds: float
    p50_ms: float
    p99_ms: float
    errors: int
    server_cpu: float
    loop_cpu: float
    client_cpu: float
    extra: dict = field(default_factory=dict)

    @property
    def rps(self) -> float:
        return self.requests / self.seconds if self.seconds else 0.0

    @property
    def cpu_us_per_request(self) -> float:
        return self.server_cpu / self.requests * 1e6 if self.requests else float("nan")

    @property
    def loop_us_per_request(self) -> float:
        return self.loop_cpu / self.requests * 1e6 if self.requests else float("nan")


def run_wrk(script: Path, url: str, seconds: float, args: argparse.Namespace) -> dict:
    cmd = [args.wrk, "-t", str(args.threads), "-c", str(args.connections),
           "-d", f"{seconds:g}s", "--timeout", "5s", "-s", str(script), url]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
    for line in done.stdout.splitlines():
        if line.startswith(REPORT_MARKER):
            return json.loads(line[len(REPORT_MARKER):])
    raise RuntimeError(f"wrk gave no result (exit {done.returncode}):\n{done.stdout}\n{done.stderr}")


def measure(server: Server, scenario: str, scripts: dict[str, Path],
            args: argparse.Namespace) -> Measurement:
    path = "/echo" if scenario == "echo" else "/"
    url = f"http://127.0.0.1:{server.port}{path}"
    if args.warmup > 0:
        run_wrk(scripts[scenario], url, args.warmup, args)
    cpu_before, loop_before = server.cpu_seconds()
    client_before = children_cpu_seconds()
    result = run_wrk(scripts[scenario], url, args.duration, args)
    client_cpu = children_cpu_seconds() - client_before
    cpu_after, loop_after = server.cpu_seconds()
    server_cpu, loop_cpu = cpu_after - cpu_before, loop_after - loop_before
    errors = sum(result[k] for k in ("connect", "read", "write", "status", "timeout"))
    return Measurement(
        requests=result["requests"], seconds=result["duration_us"] / 1e6,
        p50_ms=result["p50_us"] / 1e3, p99_ms=result["p99_us"] / 1e3, errors=errors,
        server_cpu=server_cpu, loop_cpu=loop_cpu, client_cpu=client_cpu,
        extra={k: result[k] for k in ("connect", "read", "write", "status", "timeout")})


# ---- report --------------------------------------------------------------------------

ROWS = (
    ("requests/s", lambda m: m.rps, "{:,.0f}"),
    ("p50 latency (ms)", lambda m: m.p50_ms, "{:.2f}"),
    ("p99 latency (ms)", lambda m: m.p99_ms, "{:.2f}"),
    ("server CPU (s)", lambda m: m.server_cpu, "{:.2f}"),
    ("server CPU (cores)", lambda m: m.server_cpu / m.seconds, "{:.2f}"),
    ("server CPU µs/request", lambda m: m.cpu_us_per_request, "{:.1f}"),
    ("loop thread CPU µs/req", lambda m: m.loop_us_per_request, "{:.1f}"),
    ("client CPU (s)", lambda m: m.client_cpu, "{:.2f}"),
    ("errors", lambda m: m.errors, "{:d}"),
)


def print_table(scenario: str, results: dict[str, Measurement], args: argparse.Namespace) -> None:
    what = "GET / (hello world)" if scenario == "hello" else f"POST /echo ({ECHO_SIZE // 1024} KiB echo)"
    print(f"\n{what}: wrk -t{args.threads} -c{args.connections}, "
          f"{args.warmup:g} s warm-up + {args.duration:g} s")
    names = [n for n in SERVERS if n in results]
    with_ratio = "velmor" in results and "uvicorn" in results
    header = f"{'':24}" + "".join(f"{n:>14}" for n in names)
    if with_ratio:
        header += f"{'velmor/uvicorn':>16}"
    print(header)
    for label, get, fmt in ROWS:
        line = f"{label:24}" + "".join(f"{fmt.format(get(results[n])):>14}" for n in names)
        if with_ratio and label != "errors":
            base = get(results["uvicorn"])
            ratio = get(results["velmor"]) / base if base else float("nan")
            line += f"{ratio:>16.2f}"
        print(line)
    # wrk's threads each drive their share of the connections on one core: one close to
    # 100% busy means the client, not the server, sets the pace.
    for n in names:
        m = results[n]
        busy = m.client_cpu / (m.seconds * args.threads) if m.seconds else 0.0
        if busy > 0.9:
            print(f"warning: wrk's threads were {busy:.0%} busy against {n}; the client may be "
                  f"the bottleneck (raise --threads)")
        if m.errors:
            print(f"warning: {n} had errors: {m.extra}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=10.0, help="measured seconds per scenario (default 10)")
    parser.add_argument("--warmup", type=float, default=3.0, help="warm-up seconds per scenario (default 3)")
    parser.add_argument("--connections", type=int, default=64, help="wrk connections (default 64)")
    parser.add_argument("--threads", type=int, default=4, help="wrk threads (default 4)")
    parser.add_argument("--only", default="",
                        help="comma-separated servers and/or scenarios to run "
                             f"(servers: {', '.join(SERVERS)}; scenarios: {', '.join(SCENARIOS)})")
    parser.add_argument("--wrk", default=shutil.which("wrk") or "wrk", help="the wrk binary")
    parser.add_argument("--velmor-args", default="", help="extra velmor options, e.g. '--runtime-threads 2'")
    parser.add_argument("--keep-logs", action="store_true", help="print where the server logs are kept")
    args = parser.parse_args(argv)
    VELMOR_ARGS[:] = args.velmor_args.split()

    only = {item.strip() for item in args.only.split(",") if item.strip()}
    unknown = only - set(SERVERS) - set(SCENARIOS)
    if unknown:
        parser.error(f"--only: unknown names {sorted(unknown)}")
    servers = [s for s in SERVERS if not (only & set(SERVERS)) or s in only]
    scenarios = [s for s in SCENARIOS if not (only & set(SCENARIOS)) or s in only]
    if args.threads > args.connections:
        parser.error("--threads must not exceed --connections")

    log_dir = Path(tempfile.mkdtemp(prefix="velmor-bench-"))
    scripts = {"hello": log_dir / "hello.lua", "echo": log_dir / "echo.lua"}
    scripts["hello"].write_text(WRK_REPORT)
    scripts["echo"].write_text(WRK_POST_ECHO + WRK_REPORT)

    print(f"machine: {os.cpu_count()} CPUs; python {sys.version.split()[0]}; "
          f"load average before: {os.getloadavg()[0]:.2f}")
    results: dict[str, dict[str, Measurement]] = {s: {} for s in scenarios}
    for name in servers:
        server = Server(name, log_dir)
        try:
            server.wait_ready()
            server.check_answers()
            for scenario in scenarios:
                m = measure(server, scenario, scripts, args)
                results[scenario][name] = m
                print(f"  {name:10} {scenario:6} {m.rps:>12,.0f} req/s  p99 {m.p99_ms:.2f} ms  "
                      f"server CPU {m.server_cpu:.2f} s  client CPU {m.client_cpu:.2f} s",
                      flush=True)
        finally:
            server.stop()
    for scenario in scenarios:
        print_table(scenario, results[scenario], args)
    if args.keep_logs:
        print(f"\nserver logs: {log_dir}")
    else:
        shutil.rmtree(log_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
