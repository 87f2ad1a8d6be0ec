#!/usr/bin/env python3
"""Runs the Autobahn|Testsuite fuzzing client against a WebSocket server, sharded.

    .venv/bin/python tests/autobahn/driver.py [--server velmor|uvicorn] [--server-cmd CMD]
        [--shards N] [--modes plain,deflate] [--expect-deflate|--no-expect-deflate]
        [--cases PATTERN,...] [--out DIR]

(tools/autobahn.sh runs this with the project's .venv.) Steps:

1. The fuzzing client is a Python 2.7 program. A 2.7 interpreter is looked for in
   $AUTOBAHN_PYTHON27, on PATH and among pyenv's versions; `autobahntestsuite` (with the
   dependency stack it pins) is installed into build/autobahn/py27, a virtualenv made by
   a small helper venv that holds a virtualenv release still able to make 2.7
   environments. Both steps are skipped when already done.
2. The server under test is started on a free loopback port serving
   tests/e2e/apps/ws_echo.py, and a handshake probe checks that it speaks WebSocket at all
   (a server that answers the upgrade with a plain HTTP status is "not speaking", which the
   pytest wrapper turns into a skip; a server that accepts but echoes wrongly is a failure).
3. The cases are cut into units (a case group, or a subgroup for the slow groups 9, 12
   and 13) that N worker threads take longest-first, each unit one wstest process with its
   own report folder, all against the same server. Modes: `plain` runs every case as the
   suite defines it (only groups 12 and 13 offer permessage-deflate); `deflate` runs groups
   1-9 again with permessage-deflate offered in every handshake (groups 12 and 13 make
   their own offers, so they are not repeated; group 10 cannot run compressed).
4. The reports are merged and printed as one table per mode: per case group, how many
   cases were OK / NON-STRICT / INFORMATIONAL / UNIMPLEMENTED / FAILED. A case fails when
   its behaviour or its closing behaviour is a failure, when its report is missing (a
   wstest process died), when it is UNIMPLEMENTED outside the compression groups, or
   UNIMPLEMENTED inside them while deflate is expected; with deflate expected, a case of
   the `deflate` mode whose handshake answer did not accept permessage-deflate fails too.

Exit status: 0 every case passed, 1 some case failed, 2 setup or server failure,
3 the server does not speak WebSocket.
"""

from __future__ import annotations

import argparse
import base64
import concurrent.futures
import contextlib
import fcntl
import glob
import hashlib
import json
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
APPS_DIR = ROOT / "tests" / "e2e"  # holds the `apps` package
APP = "apps.ws_echo:app"
LAUNCHER = HERE / "wstest_run.py"
SUITE_PIN = "autobahntestsuite==25.10.1"
# virtualenv 20.22 dropped making Python 2 environments.
VIRTUALENV_PIN = "virtualenv<20.22"

PASSING = ("OK", "NON-STRICT", "INFORMATIONAL")
COLUMNS = ("OK", "NON-STRICT", "INFORMATIONAL", "UNIMPLEMENTED", "FAILED")
COMPRESSION_GROUPS = ("12", "13")

# Work units, longest first (measured against uvicorn: a 12.x or 13.x subgroup takes
# 30-90 s, a 9.x subgroup a few seconds, the other groups about a second per case).
UNITS = ([f"13.{i}.*" for i in range(1, 8)] + [f"12.{i}.*" for i in range(1, 6)]
         + [f"9.{i}.*" for i in range(1, 9)]
         + ["5.*", "6.*", "7.*", "1.*", "2.*", "3.*", "4.*", "10.*"])
MODES = {
    # mode: (which units, whether every handshake offers permessage-deflate)
    "plain": (UNITS, False),
    # Not group 10 either: its one case counts the frames it sent as if uncompressed, and
    # with a compressed message wstest fails inside that check and never ends.
    "deflate": ([u for u in UNITS if u.split(".")[0] not in (*COMPRESSION_GROUPS, "10")], True),
}


class SetupError(RuntimeError):
    """The harness could not be installed or the server could not be started."""


class ProbeError(RuntimeError):
    """The server accepted the WebSocket upgrade but then broke the protocol."""


# ---- the Python 2.7 environment -----------------------------------------------------------

def _is_python27(path: str) -> bool:
    try:
        done = subprocess.run([path, "-c", "import sys; sys.exit(sys.version_info[:2] != (2, 7))"],
                              capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


def _python27_candidates() -> list[str]:
    found = []
    if os.environ.get("AUTOBAHN_PYTHON27"):
        found.append(os.environ["AUTOBAHN_PYTHON27"])
    found += [p for p in (shutil.which("python2.7"), shutil.which("python2")) if p]
    pyenv_root = os.environ.get("PYENV_ROOT", str(Path.home() / ".pyenv"))
    found += sorted(glob.glob(f"{pyenv_root}/versions/2.7*/bin/python2.7"), reverse=True)
    return found


def find_python27(allow_install: bool = True) -> str:
    for candidate in _python27_candidates():
        if _is_python27(candidate):
            return candidate
    pyenv_root = os.environ.get("PYENV_ROOT", str(Path.home() / ".pyenv"))
    pyenv = shutil.which("pyenv") or f"{pyenv_root}/bin/pyenv"
    if allow_install and os.access(pyenv, os.X_OK):
        # pyenv builds 2.7.18 from the python.org source tarball; where only PyPI and
        # Debian are reachable that download fails at once, and the message below says so.
        print("autobahn: no Python 2.7 found; trying `pyenv install -s 2.7.18`", flush=True)
        try:
            subprocess.run([pyenv, "install", "-s", "2.7.18"], timeout=1800, check=False)
        except subprocess.TimeoutExpired:
            pass
        for candidate in _python27_candidates():
            if _is_python27(candidate):
                return candidate
    raise SetupError(
        "the Autobahn fuzzing client needs Python 2.7, and none was found (looked at "
        "$AUTOBAHN_PYTHON27, python2.7 on PATH and $PYENV_ROOT/versions/2.7*). Debian 12 "
        "ships no python2.7 package and `pyenv install 2.7.18` downloads its source from "
        "python.org, so on a machine that reaches only PyPI and Debian it must come with the "
        "machine image (pyenv's ~/.pyenv/versions/2.7.18 does on the project's image); "
        "point AUTOBAHN_PYTHON27 at any 2.7 interpreter to use that one")


@contextlib.contextmanager
def _locked(path: Path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # two runs at once must not install over each other
        yield


def ensure_wstest(build_dir: Path = ROOT / "build" / "autobahn") -> Path:
    """The Python 2.7 interpreter of a virtualenv that holds autobahntestsuite; made once."""
    env_dir = build_dir / "py27"
    python = env_dir / "bin" / "python"
    marker = env_dir / ".installed"
    with _locked(build_dir / ".lock"):
        if marker.exists() and marker.read_text() == SUITE_PIN and _is_python27(str(python)):
            return python
        python27 = find_python27()
        tool = build_dir / "virtualenv-tool"
        if not (tool / "bin" / "virtualenv").exists():
            print(f"autobahn: making {tool} with {VIRTUALENV_PIN}", flush=True)
            _run([sys.executable, "-m", "venv", str(tool)])
            _run([str(tool / "bin" / "python"), "-m", "pip", "install", "-q", VIRTUALENV_PIN])
        shutil.rmtree(env_dir, ignore_errors=True)
        print(f"autobahn: making {env_dir} ({python27}) and installing {SUITE_PIN}", flush=True)
        _run([str(tool / "bin" / "virtualenv"), "-q", "-p", python27, str(env_dir)])
        _run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", SUITE_PIN])
        _run([str(python), "-c", "import autobahntestsuite.wstest, autobahn.websocket.compress"])
        marker.write_text(SUITE_PIN)
        return python


def _run(cmd: list[str]) -> None:
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise SetupError(f"{shlex.join(cmd)} failed ({done.returncode}):\n"
                         f"{done.stdout[-3000:]}{done.stderr[-3000:]}")


# ---- the server under test --------------------------------------------------------------

def server_command(name: str, port: int, extra: list[str] = ()) -> list[str]:
    py = sys.executable
    if name == "velmor":
        return [py, "-m", "velmor", APP, "--host", "127.0.0.1", "--port", str(port),
                "--no-access-log", *extra]
    if name == "uvicorn":
        return [py, "-m", "uvicorn", APP, "--host", "127.0.0.1", "--port", str(port),
                "--ws", "websockets", "--no-access-log", "--log-level", "warning", *extra]
    raise ValueError(f"unknown server {name!r} (velmor, uvicorn, or give --server-cmd)")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """A server process on a loopback port; its output goes to `log_path`."""

    def __init__(self, cmd: list[str], port: int, log_path: Path):
        self.port = port
        self.log_path = log_path
        log_path.parent.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(APPS_DIR), env.get("PYTHONPATH")]))
        env.setdefault("NO_COLOR", "1")
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(cmd, cwd=APPS_DIR, env=env, stdout=self._log,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def wait_listening(self, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise SetupError(f"the server exited with {self.proc.returncode}:\n{self.log_tail()}")
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.port), 1):
                return
            time.sleep(0.1)
        raise SetupError(f"the server did not listen on port {self.port} within {timeout:g} s")

    def cpu_seconds(self) -> float:
        """utime + stime of the server process so far (its threads included), with its
        live child processes (the `velmor` command serves from one)."""
        with contextlib.suppress(OSError, ValueError):
            pid = self.proc.pid
            children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
            ticks = 0
            for each in [pid, *map(int, children)]:
                text = Path(f"/proc/{each}/stat").read_text()
                fields = text[text.rindex(")") + 2:].split()
                ticks += int(fields[11]) + int(fields[12])
            return ticks / os.sysconf("SC_CLK_TCK")
        return float("nan")

    def log_tail(self, chars: int = 3000) -> str:
        with contextlib.suppress(OSError):
            return self.log_path.read_text(errors="replace")[-chars:]
        return ""

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ---- handshake probe -------------------------------------------------------------------

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PROBE_TEXT = "autobahn probe \u2713"


@dataclass
class Probe:
    speaks: bool
    detail: str


def _read_exact(sock: socket.socket, n: int) -> bytes:
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ProbeError(f"the server closed the connection after {len(data)} of {n} bytes")
        data += chunk
    return data


def _read_frame(sock: socket.socket) -> tuple[int, bytes]:
    b0, b1 = _read_exact(sock, 2)
    if b1 & 0x80:
        raise ProbeError("the server masked a frame")
    length = b1 & 0x7F
    if length == 126:
        length = struct.unpack("!H", _read_exact(sock, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", _read_exact(sock, 8))[0]
    return b0, _read_exact(sock, length)


def _masked_frame(opcode: int, payload: bytes) -> bytes:
    assert len(payload) < 126
    mask = os.urandom(4)
    return (bytes([0x80 | opcode, 0x80 | len(payload)]) + mask
            + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def probe(host: str, port: int, timeout: float = 10.0) -> Probe:
    """Whether the server at host:port accepts a WebSocket upgrade and echoes one message.

    An answer other than 101 means the server does not speak WebSocket; a 101 followed by
    a wrong accept key, a wrong echo or no close answer raises ProbeError."""
    key = base64.b64encode(os.urandom(16))
    request = (b"GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
               % (host.encode(), port, key))
    with socket.create_connection((host, port), timeout) as sock:
        try:
            return _probe_exchange(sock, key, request)
        except OSError as error:  # reset, timeout: a broken server, not a non-WebSocket one
            raise ProbeError(f"the connection failed during the probe: {error!r}") from error


def _probe_exchange(sock: socket.socket, key: bytes, request: bytes) -> Probe:
    sock.sendall(request)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(65536)
        if not chunk:
            raise ProbeError(f"the server closed the connection after {head!r} "
                             "instead of answering the upgrade")
        head += chunk
        if len(head) > 65536:
            raise ProbeError("the answer to the upgrade has no end of head")
    head, _, rest = head.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status_line = lines[0]
    parts = status_line.split(" ", 2)
    if len(parts) < 2 or not parts[1].isdigit():
        raise ProbeError(f"not an HTTP answer: {status_line!r}")
    if parts[1] != "101":
        return Probe(False, f"answered {status_line!r} to a WebSocket upgrade")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    expected = base64.b64encode(hashlib.sha1(key + WS_GUID).digest()).decode()
    if headers.get("sec-websocket-accept") != expected:
        raise ProbeError(f"Sec-WebSocket-Accept {headers.get('sec-websocket-accept')!r}, "
                         f"expected {expected!r}")
    if rest:
        raise ProbeError(f"the server sent {rest!r} before any message")
    sock.sendall(_masked_frame(0x1, PROBE_TEXT.encode()))
    b0, payload = _read_frame(sock)
    if b0 != 0x81 or payload != PROBE_TEXT.encode():
        raise ProbeError(f"echo of {PROBE_TEXT!r} came back as first byte {b0:#x} "
                         f"payload {payload!r}")
    sock.sendall(_masked_frame(0x8, struct.pack("!H", 1000)))
    b0, payload = _read_frame(sock)
    if b0 != 0x88 or payload[:2] != struct.pack("!H", 1000):
        raise ProbeError(f"the close was answered by first byte {b0:#x} payload {payload!r}")
    return Probe(True, "accepted the upgrade and echoed a text message")


# ---- running the fuzzing client ----------------------------------------------------------

def _say(line: str) -> None:
    print(line, flush=True)  # a run takes minutes: show each unit as it ends


@dataclass
class UnitRun:
    mode: str
    pattern: str
    outdir: Path
    returncode: int = 0
    seconds: float = 0.0


def unit_dir(out: Path, mode: str, pattern: str) -> Path:
    return out / mode / pattern.replace(".*", "").replace(".", "_")


def list_cases(python27: Path, patterns: list[str]) -> dict[str, list[str]]:
    done = subprocess.run([str(python27), str(LAUNCHER), "--list", *patterns],
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise SetupError(f"listing the cases failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_unit(python27: Path, unit: UnitRun, url: str, agent: str, offer_deflate: bool,
             timeout: float) -> UnitRun:
    shutil.rmtree(unit.outdir, ignore_errors=True)
    unit.outdir.mkdir(parents=True)
    run_config = {"outdir": str(unit.outdir), "servers": [{"agent": agent, "url": url}],
                  "cases": [unit.pattern], "exclude-cases": [], "exclude-agent-cases": {}}
    config_path = unit.outdir / "fuzzingclient.json"
    config_path.write_text(json.dumps(run_config, indent=1))
    cmd = [str(python27), str(LAUNCHER), *(["--offer-deflate"] if offer_deflate else []),
           str(config_path)]
    started = time.monotonic()
    with open(unit.outdir / "wstest.log", "wb") as log:
        proc = subprocess.Popen(cmd, cwd=unit.outdir, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            unit.returncode = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            unit.returncode = -9
    unit.seconds = time.monotonic() - started
    return unit


def run_all(python27: Path, port: int, modes: list[str], shards: int, out: Path,
            cases: list[str] | None = None, unit_timeout: float = 900.0,
            progress=None) -> list[UnitRun]:
    """Runs every unit of `modes` on `shards` worker threads; longest units go first.
    A unit still running after `unit_timeout` seconds (a wstest that hung) is killed, and
    its cases without a report fail."""
    progress = progress or _say
    work = []
    for mode in modes:
        shutil.rmtree(out / mode, ignore_errors=True)  # no report of an earlier run counts
        patterns, offer = MODES[mode]
        for pattern in (cases or patterns):
            work.append((UnitRun(mode, pattern, unit_dir(out, mode, pattern)), offer))
    rank = {p: i for i, p in enumerate(UNITS)}
    work.sort(key=lambda w: rank.get(w[0].pattern, len(rank)))  # stable: modes interleave
    url = f"ws://127.0.0.1:{port}/"
    done = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=shards) as pool:
        futures = [pool.submit(run_unit, python27, unit, url, "server", offer, unit_timeout)
                   for unit, offer in work]
        for future in concurrent.futures.as_completed(futures):
            unit = future.result()
            done.append(unit)
            progress(f"  {unit.mode:8} {unit.pattern:8} {unit.seconds:6.1f} s"
                     + (f"  wstest exited {unit.returncode}" if unit.returncode else ""))
    return done


# ---- verdicts and the summary ------------------------------------------------------------

@dataclass
class CaseResult:
    case: str
    verdict: str  # one of COLUMNS
    note: str = ""
    passed: bool = False


@dataclass
class ModeSummary:
    mode: str
    results: list[CaseResult] = field(default_factory=list)

    @property
    def failures(self) -> list[CaseResult]:
        return [r for r in self.results if not r.passed]


def _case_key(case: str) -> tuple[int, ...]:
    return tuple(int(x) for x in case.split("."))


# With permessage-deflate agreed, the client sends these cases' text (a message chopped into
# pieces) as the plain payload of a frame marked compressed: it declares the frame's length
# before compressing and then writes the data as it is. The data is no deflate stream, so the
# server rightly fails the connection for it with 1002, where the case waits for the UTF-8
# code 1007 (uvicorn's websockets answers the same way).
UNCOMPRESSED_UNDER_RSV1 = {"6.4.3", "6.4.4"}


def judge(case: str, entry: dict | None, expect_deflate: bool, deflate_mode: bool,
          http_response: str | None = None, server_close_code: int | None = None) -> CaseResult:
    """The verdict of one case from its index entry (None: no report was written)."""
    group = case.split(".")[0]
    if entry is None:
        return CaseResult(case, "FAILED", "no report (the wstest process running it failed)")
    behavior, close = entry.get("behavior"), entry.get("behaviorClose")
    verdict, note = behavior, ""
    if (deflate_mode and case in UNCOMPRESSED_UNDER_RSV1 and close == "WRONG CODE"
            and server_close_code == 1002):
        close, note = "OK", "1002 for a payload marked compressed that is not deflate data"
    if behavior not in COLUMNS:  # e.g. WRONG CODE, UNCLEAN, FAILED BY CLIENT, NO_CLOSE
        verdict, note = "FAILED", f"behaviour {behavior}"
    if close not in (*PASSING, "UNIMPLEMENTED"):
        verdict, note = "FAILED", f"closing behaviour {close}"
    passed = verdict in PASSING
    if verdict == "UNIMPLEMENTED":
        passed = group in COMPRESSION_GROUPS and not expect_deflate
        note = "permessage-deflate not negotiated" if group in COMPRESSION_GROUPS else "unimplemented"
    if passed and deflate_mode and expect_deflate and http_response is not None:
        extensions = [line for line in http_response.lower().split("\r\n")
                      if line.startswith("sec-websocket-extensions:")]
        if not any("permessage-deflate" in line for line in extensions):
            verdict, note, passed = "FAILED", "permessage-deflate offered but not accepted", False
    return CaseResult(case, verdict, note, passed)


def summarise(out: Path, mode: str, expected_cases: list[str], expect_deflate: bool) -> ModeSummary:
    """Merges the index.json files of a mode's unit folders and judges every expected case."""
    entries: dict[str, tuple[dict, Path]] = {}
    for index in sorted((out / mode).glob("*/index.json")):
        for agent_cases in json.loads(index.read_text()).values():
            for case, entry in agent_cases.items():
                entries[case] = (entry, index.parent)
    deflate_mode = MODES[mode][1]
    summary = ModeSummary(mode)
    for case in sorted(set(expected_cases) | set(entries), key=_case_key):
        entry, folder = entries.get(case, (None, None))
        http_response = server_close_code = None
        if entry is not None and deflate_mode:
            with contextlib.suppress(OSError, ValueError, KeyError):
                report = json.loads((folder / entry["reportfile"]).read_text())
                http_response = (report.get("httpResponse") or "") if expect_deflate else None
                server_close_code = report.get("remoteCloseCode")
        summary.results.append(judge(case, entry, expect_deflate, deflate_mode, http_response,
                                     server_close_code))
    return summary


MODE_TITLES = {
    "plain": "all cases; permessage-deflate offered only by groups 12 and 13",
    "deflate": "groups 1-9 with permessage-deflate offered in every handshake",
}


def format_table(summary: ModeSummary) -> str:
    groups: dict[str, dict[str, int]] = {}
    for r in summary.results:
        row = groups.setdefault(r.case.split(".")[0], dict.fromkeys(COLUMNS, 0))
        row[r.verdict] += 1
    head = f"{'group':>6} {'cases':>6}" + "".join(f"{c:>15}" for c in COLUMNS)
    lines = [f"{summary.mode}: {MODE_TITLES.get(summary.mode, '')}", head]
    totals = dict.fromkeys(COLUMNS, 0)
    for group in sorted(groups, key=int):
        row = groups[group]
        for c in COLUMNS:
            totals[c] += row[c]
        lines.append(f"{group:>6} {sum(row.values()):>6}" + "".join(f"{row[c]:>15}" for c in COLUMNS))
    lines.append(f"{'total':>6} {sum(totals.values()):>6}" + "".join(f"{totals[c]:>15}" for c in COLUMNS))
    failures = summary.failures
    lines.append(f"{len(failures)} failing case(s)" + (":" if failures else ""))
    for r in failures[:40]:
        lines.append(f"  {r.case}: {r.verdict}{' (' + r.note + ')' if r.note else ''}")
    if len(failures) > 40:
        lines.append(f"  ... and {len(failures) - 40} more")
    return "\n".join(lines)


# ---- the whole run ------------------------------------------------------------------------

@dataclass
class Outcome:
    probe: Probe
    summaries: list[ModeSummary] = field(default_factory=list)
    seconds: float = 0.0
    server_cpu: float = 0.0  # the server's CPU seconds during the fuzzing runs


def default_shards() -> int:
    # Leave a core or two to the server under test; each wstest process is one busy thread
    # in the compression groups.
    return max(2, min(len(UNITS), len(os.sched_getaffinity(0)) - 1))


def run(server_cmd: list[str], port: int, out: Path, modes: list[str], shards: int,
        expect_deflate: bool, cases: list[str] | None = None, progress=None) -> Outcome:
    progress = progress or _say
    out = out.resolve()  # each wstest runs in its own folder
    out.mkdir(parents=True, exist_ok=True)
    with Server(server_cmd, port, out / "server.log") as server:
        server.wait_listening()
        found = probe("127.0.0.1", port)
        progress(f"autobahn: the server {found.detail}")
        if not found.speaks:
            return Outcome(found)
        python27 = ensure_wstest()
        patterns = sorted({p for m in modes for p in (cases or MODES[m][0])})
        listed = list_cases(python27, patterns)
        started, cpu_before = time.monotonic(), server.cpu_seconds()
        run_all(python27, port, modes, shards, out, cases, progress=progress)
        seconds, server_cpu = time.monotonic() - started, server.cpu_seconds() - cpu_before
        if server.proc.poll() is not None:
            progress(f"autobahn: the server exited with {server.proc.returncode} during the run:\n"
                     f"{server.log_tail()}")
    summaries = []
    for mode in modes:
        expected = [c for p in (cases or MODES[mode][0]) for c in listed[p]]
        summaries.append(summarise(out, mode, expected, expect_deflate))
    return Outcome(found, summaries, seconds, server_cpu)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", default="velmor", help="velmor (default) or uvicorn")
    parser.add_argument("--server-cmd", default="",
                        help="a server command instead of --server; {port} is replaced by the "
                             "port, the app is apps.ws_echo:app run from tests/e2e")
    parser.add_argument("--server-args", default="", help="extra options for --server")
    parser.add_argument("--shards", type=int, default=default_shards(),
                        help=f"parallel wstest processes (default {default_shards()})")
    parser.add_argument("--modes", default="plain,deflate", help="plain,deflate (default both)")
    parser.add_argument("--cases", default="", help="case patterns instead of all, e.g. 1.*,5.*")
    parser.add_argument("--expect-deflate", action=argparse.BooleanOptionalAction, default=True,
                        help="fail when the server does not negotiate permessage-deflate "
                             "(default on)")
    parser.add_argument("--out", default=str(ROOT / "build" / "autobahn" / "reports"),
                        help="report folder (default build/autobahn/reports)")
    parser.add_argument("--setup-only", action="store_true",
                        help="only install the fuzzing client, then exit")
    args = parser.parse_args(argv)
    try:
        if args.setup_only:
            print(f"autobahn: {ensure_wstest()}")
            return 0
        modes = [m.strip() for m in args.modes.split(",") if m.strip()]
        if unknown := [m for m in modes if m not in MODES]:
            parser.error(f"--modes: unknown {unknown}")
        cases = [c.strip() for c in args.cases.split(",") if c.strip()] or None
        port = free_port()
        if args.server_cmd:
            cmd = [a.replace("{port}", str(port)) for a in shlex.split(args.server_cmd)]
        else:
            cmd = server_command(args.server, port, shlex.split(args.server_args))
        outcome = run(cmd, port, Path(args.out), modes, args.shards, args.expect_deflate, cases)
    except (SetupError, ProbeError) as error:
        print(f"autobahn: {error}", file=sys.stderr)
        return 2
    if not outcome.probe.speaks:
        print("autobahn: the server under test does not speak WebSocket; nothing was run")
        return 3
    for summary in outcome.summaries:
        print()
        print(format_table(summary))
    print(f"\nwall time of the fuzzing runs: {outcome.seconds:.0f} s with {args.shards} shards; "
          f"server CPU {outcome.server_cpu:.0f} s ({outcome.server_cpu / outcome.seconds:.1f} "
          f"cores on average); reports under {args.out}/<mode>/<unit>/index.html")
    return 1 if any(s.failures for s in outcome.summaries) else 0


if __name__ == "__main__":
    sys.exit(main())
