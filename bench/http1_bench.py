#!/usr/bin/env python3
"""HTTP/1.1 throughput of velmor beside uvicorn, hypercorn and h2o, measured in the same run.

Each server in turn serves bench/apps.py on loopback and is driven by wrk with two
scenarios: a hello-world GET and a 64 KiB POST that the application echoes back, each at
every connection count of --connections. Each run gets a warm-up and then a measured run;
around the measured run the script reads the server's CPU time per thread
(/proc/<pid>/task/<tid>/stat) and splits it into the asyncio loop thread (each Python
server's main thread, where all Python code runs), the network threads (velmor's
velmor-net-* threads; all of h2o's threads) and everything else (other threads, threads that
ended, child processes), and the CPU time wrk itself used (so a saturated client shows).

    .venv/bin/python bench/http1_bench.py [--duration 10] [--warmup 3] [--connections 64,128]
                                          [--threads 4] [--only velmor,uvicorn,hello,...]

The servers: velmor (access log off, default runtime_threads), uvicorn (httptools +
uvloop, one worker, no access log), hypercorn (one worker, uvloop worker class, no access
log) and h2o (one thread serving the same 14 bytes as a static file over keep-alive: the
cost of a native server, hello scenario only; skipped when h2o is not installed). Ratios
are velmor / uvicorn: above 1 is better for requests/s, below 1 is better for latency and
CPU.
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

SERVERS = ("velmor", "uvicorn", "hypercorn", "h2o")
# The scenarios a server can run; h2o serves a static file, it has no application.
SERVER_SCENARIOS = {"h2o": ("hello",)}
H2O_CONFIG = """
num-threads: 1
listen:
  host: 127.0.0.1
  port: {port}
hosts:
  default:
    paths:
      /:
        file.dir: {root}
        file.index: ["hello.txt"]
access-log: /dev/null
error-log: {log}
"""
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


def server_command(name: str, port: int, log_dir: Path) -> list[str]:
    py = sys.executable
    if name == "h2o":
        root = log_dir / "h2o-root"
        root.mkdir(exist_ok=True)
        (root / "hello.txt").write_bytes(HELLO_BODY)
        # Started as root, h2o serves files as an unprivileged user.
        for path in (log_dir, root, root / "hello.txt"):
            path.chmod(0o755)
        config = log_dir / "h2o.conf"
        config.write_text(H2O_CONFIG.format(port=port, root=root, log=log_dir / "h2o-error.log"))
        return [shutil.which("h2o") or "h2o", "-c", str(config)]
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


def velmor_server_pid(command_pid: int) -> int:
    """The process that serves for the `velmor` command `command_pid`: the command keeps
    the sockets and the signals and serves from a child process (after a reload, the newest
    child). Its memory, descriptors and threads are the server's."""
    try:
        children = Path(f"/proc/{command_pid}/task/{command_pid}/children").read_text().split()
    except OSError:
        return command_pid
    started = {int(c): int((_stat_fields(int(c)) or ["0"] * 20)[19]) for c in children}
    return max(started, key=started.get) if started else command_pid


@dataclass
class CpuSplit:
    """CPU seconds of a server process tree, split by kind of thread."""
    loop: float = 0.0      # the asyncio loop thread: each Python process's main thread
    network: float = 0.0   # velmor's network threads; every thread of a native server
    total: float = 0.0     # the whole tree, ended threads included

    @property
    def other(self) -> float:
        # The total and the threads are read one after the other: clamp the tick of skew.
        return max(0.0, self.total - self.loop - self.network)

    def __sub__(self, before: "CpuSplit") -> "CpuSplit":
        return CpuSplit(self.loop - before.loop, self.network - before.network,
                        self.total - before.total)


def _cpu_of(fields: list[str]) -> float:
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # fields 14 and 15: utime, stime


def tree_cpu(root: int, native: bool) -> CpuSplit:
    """utime + stime of `root` and its live descendants, split by thread. A process's own
    /proc/<pid>/stat counts its ended threads too, which only the total sees. With `native`,
    every thread counts as a network thread."""
    split = CpuSplit()
    for pid in process_tree(root):
        fields = _stat_fields(pid)
        if fields is None:
            continue
        split.total += _cpu_of(fields)
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            fields = _stat_fields(pid, f"task/{tid}/stat")
            if fields is None:
                continue
            try:
                name = Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
            except OSError:
                continue
            if native or name.startswith("velmor-net"):
                split.network += _cpu_of(fields)
            elif int(tid) == pid:
                split.loop += _cpu_of(fields)
    return split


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
        self.proc = subprocess.Popen(server_command(name, self.port, log_dir), cwd=HERE, env=env,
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
        if "echo" not in SERVER_SCENARIOS.get(self.name, SCENARIOS):
            return
        payload = os.urandom(ECHO_SIZE)
        status, body = self.request("POST", "/echo", payload)
        if status != 200 or body != payload:
            raise RuntimeError(f"{self.name}: POST /echo answered {status} with {len(body)} "
                               f"bytes that {'match' if body == payload else 'do not match'}")

    def cpu(self) -> CpuSplit:
        return tree_cpu(self.proc.pid, native=self.name == "h2o")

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
    cpu: CpuSplit
    client_cpu: float
    extra: dict = field(default_factory=dict)

    @property
    def rps(self) -> float:
        return self.requests / self.seconds if self.seconds else 0.0

    @property
    def server_cpu(self) -> float:
        return self.cpu.total

    def us_per_request(self, seconds: float) -> float:
        return seconds / self.requests * 1e6 if self.requests else float("nan")


def run_wrk(script: Path, url: str, seconds: float, connections: int,
            args: argparse.Namespace) -> dict:
    cmd = [args.wrk, "-t", str(args.threads), "-c", str(connections),
           "-d", f"{seconds:g}s", "--timeout", "5s", "-s", str(script), url]
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60)
    for line in done.stdout.splitlines():
        if line.startswith(REPORT_MARKER):
            return json.loads(line[len(REPORT_MARKER):])
    raise RuntimeError(f"wrk gave no result (exit {done.returncode}):\n{done.stdout}\n{done.stderr}")


def measure(server: Server, scenario: str, connections: int, scripts: dict[str, Path],
            args: argparse.Namespace) -> Measurement:
    path = "/echo" if scenario == "echo" else "/"
    url = f"http://127.0.0.1:{server.port}{path}"
    if args.warmup > 0:
        run_wrk(scripts[scenario], url, args.warmup, connections, args)
    cpu_before = server.cpu()
    client_before = children_cpu_seconds()
    result = run_wrk(scripts[scenario], url, args.duration, connections, args)
    client_cpu = children_cpu_seconds() - client_before
    cpu = server.cpu() - cpu_before
    errors = sum(result[k] for k in ("connect", "read", "write", "status", "timeout"))
    return Measurement(
        requests=result["requests"], seconds=result["duration_us"] / 1e6,
        p50_ms=result["p50_us"] / 1e3, p99_ms=result["p99_us"] / 1e3, errors=errors,
        cpu=cpu, client_cpu=client_cpu,
        extra={k: result[k] for k in ("connect", "read", "write", "status", "timeout")})


# ---- report --------------------------------------------------------------------------

ROWS = (
    ("requests/s", lambda m: m.rps, "{:,.0f}"),
    ("p50 latency (ms)", lambda m: m.p50_ms, "{:.2f}"),
    ("p99 latency (ms)", lambda m: m.p99_ms, "{:.2f}"),
    ("server CPU (s)", lambda m: m.server_cpu, "{:.2f}"),
    ("server CPU (cores)", lambda m: m.server_cpu / m.seconds, "{:.2f}"),
    ("server CPU µs/request", lambda m: m.us_per_request(m.cpu.total), "{:.1f}"),
    ("  loop thread µs/req", lambda m: m.us_per_request(m.cpu.loop), "{:.1f}"),
    ("  network threads µs/req", lambda m: m.us_per_request(m.cpu.network), "{:.1f}"),
    ("  everything else µs/req", lambda m: m.us_per_request(m.cpu.other), "{:.1f}"),
    ("client CPU (s)", lambda m: m.client_cpu, "{:.2f}"),
    ("errors", lambda m: m.errors, "{:d}"),
)


def print_table(scenario: str, connections: int, results: dict[str, Measurement],
                args: argparse.Namespace) -> None:
    what = "GET / (hello world)" if scenario == "hello" else f"POST /echo ({ECHO_SIZE // 1024} KiB echo)"
    print(f"\n{what}: wrk -t{args.threads} -c{connections}, "
          f"{args.warmup:g} s warm-up + {args.duration:g} s")
    names = [n for n in SERVERS if n in results]
    with_ratio = "velmor" in results and "uvicorn" in results
    header = f"{'':26}" + "".join(f"{n:>14}" for n in names)
    if with_ratio:
        header += f"{'velmor/uvicorn':>16}"
    print(header)
    for label, get, fmt in ROWS:
        line = f"{label:26}" + "".join(f"{fmt.format(get(results[n])):>14}" for n in names)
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
    parser.add_argument("--connections", default="64,128",
                        help="comma-separated wrk connection counts, each run in turn (default 64,128)")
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
    if "h2o" in servers and shutil.which("h2o") is None:
        if "h2o" in only:
            parser.error("--only h2o: h2o is not installed")
        print("h2o is not installed: skipped")
        servers.remove("h2o")
    scenarios = [s for s in SCENARIOS if not (only & set(SCENARIOS)) or s in only]
    try:
        connection_counts = [int(c) for c in args.connections.split(",") if c.strip()]
    except ValueError:
        parser.error(f"--connections: not a list of integers: {args.connections!r}")
    if not connection_counts or any(args.threads > c for c in connection_counts):
        parser.error("--threads must not exceed any --connections count")

    log_dir = Path(tempfile.mkdtemp(prefix="velmor-bench-"))
    scripts = {"hello": log_dir / "hello.lua", "echo": log_dir / "echo.lua"}
    scripts["hello"].write_text(WRK_REPORT)
    scripts["echo"].write_text(WRK_POST_ECHO + WRK_REPORT)

    print(f"machine: {os.cpu_count()} CPUs; python {sys.version.split()[0]}; "
          f"load average before: {os.getloadavg()[0]:.2f}")
    runs = [(s, c) for s in scenarios for c in connection_counts]
    results: dict[tuple[str, int], dict[str, Measurement]] = {run: {} for run in runs}
    for name in servers:
        server = Server(name, log_dir)
        try:
            server.wait_ready()
            server.check_answers()
            for scenario, connections in runs:
                if scenario not in SERVER_SCENARIOS.get(name, SCENARIOS):
                    continue
                m = measure(server, scenario, connections, scripts, args)
                results[scenario, connections][name] = m
                print(f"  {name:10} {scenario:6} -c{connections:<4} {m.rps:>12,.0f} req/s  "
                      f"p99 {m.p99_ms:.2f} ms  server CPU {m.server_cpu:.2f} s  "
                      f"client CPU {m.client_cpu:.2f} s", flush=True)
        finally:
            server.stop()
    for scenario, connections in runs:
        print_table(scenario, connections, results[scenario, connections], args)
    if args.keep_logs:
        print(f"\nserver logs: {log_dir}")
    else:
        shutil.rmtree(log_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
