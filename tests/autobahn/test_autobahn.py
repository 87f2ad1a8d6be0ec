"""The Autobahn|Testsuite fuzzing client against the server under test, and the harness's
own judgement (driver.py): which reports pass, and when a server counts as not speaking
WebSocket at all (the one case where the full run is skipped).

The full run serves tests/e2e/apps/ws_echo.py on $AUTOBAHN_SERVER (velmor by default;
`uvicorn` validates the harness against a server known to pass) with $AUTOBAHN_SHARDS
wstest processes in parallel.
"""

from __future__ import annotations

import base64
import contextlib
import hashlib
import json
import os
import socket
import struct
import sys
import threading
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import driver  # noqa: E402


# ---- judging reports ---------------------------------------------------------------------

def entry(behavior="OK", close="OK"):
    return {"behavior": behavior, "behaviorClose": close, "reportfile": "r.json"}


DEFLATE_ANSWER = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover\r\n\r\n")
PLAIN_ANSWER = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"

# case, index entry, deflate expected, deflate mode, handshake answer -> verdict, passes
JUDGE_CASES = [
    ("1.1.1", entry(), True, False, None, "OK", True),
    ("5.3", entry("NON-STRICT"), True, False, None, "NON-STRICT", True),
    ("7.1.6", entry("INFORMATIONAL", "INFORMATIONAL"), True, False, None, "INFORMATIONAL", True),
    ("6.4.1", entry("FAILED"), False, False, None, "FAILED", False),
    # A right echo with a wrong close is a failure, whatever the behaviour says.
    ("7.3.1", entry("OK", "WRONG CODE"), False, False, None, "FAILED", False),
    ("2.1", entry("OK", "UNCLEAN"), False, False, None, "FAILED", False),
    ("4.1.1", entry("NO_CLOSE", "OK"), False, False, None, "FAILED", False),
    # A wstest process that died leaves no report: never a silent pass.
    ("9.1.6", None, False, False, None, "FAILED", False),
    # Compression groups: UNIMPLEMENTED passes only while deflate is not expected.
    ("12.1.1", entry("UNIMPLEMENTED"), False, False, None, "UNIMPLEMENTED", True),
    ("13.7.18", entry("UNIMPLEMENTED"), True, False, None, "UNIMPLEMENTED", False),
    ("5.1", entry("UNIMPLEMENTED"), False, False, None, "UNIMPLEMENTED", False),
    # The deflate mode: a server that declines the offer ran the case uncompressed.
    ("6.2.1", entry(), True, True, PLAIN_ANSWER, "FAILED", False),
    ("6.2.1", entry(), True, True, DEFLATE_ANSWER, "OK", True),
    ("6.2.1", entry(), False, True, PLAIN_ANSWER, "OK", True),
]


@pytest.mark.parametrize("case,ent,expect,deflate_mode,answer,verdict,passed", JUDGE_CASES)
def test_judge(case, ent, expect, deflate_mode, answer, verdict, passed):
    result = driver.judge(case, ent, expect, deflate_mode, answer)
    assert (result.verdict, result.passed) == (verdict, passed), result.note


@pytest.mark.parametrize("deflate_mode,close,server_code,passed", [
    (True, "WRONG CODE", 1002, True),    # the inflate failure the client's data calls for
    (True, "WRONG CODE", 1011, False),
    (False, "WRONG CODE", 1002, False),  # uncompressed, the case's 1007 is due
    (True, "UNCLEAN", 1002, False),
])
def test_judge_uncompressed_payload_under_rsv1(deflate_mode, close, server_code, passed):
    for case in ("6.4.3", "6.4.4"):
        result = driver.judge(case, entry("NON-STRICT", close), True, deflate_mode, DEFLATE_ANSWER,
                              server_code)
        assert result.passed is passed, result
    # Only those two cases: elsewhere a wrong code stays a failure.
    assert not driver.judge("6.4.2", entry("OK", "WRONG CODE"), True, True, DEFLATE_ANSWER, 1002).passed


def test_summary_merges_unit_folders_and_counts_missing_cases(tmp_path):
    # Two units of the deflate mode; 1.1.3 was expected but its wstest died before writing.
    for unit, cases in {"1": {"1.1.1": entry(), "1.1.2": entry("NON-STRICT")},
                        "5": {"5.1": entry(), "5.2": entry("FAILED")}}.items():
        folder = tmp_path / "deflate" / unit
        folder.mkdir(parents=True)
        (folder / "index.json").write_text(json.dumps({"server": cases}))
        (folder / "r.json").write_text(json.dumps({"httpResponse": DEFLATE_ANSWER}))
    summary = driver.summarise(tmp_path, "deflate", ["1.1.1", "1.1.2", "1.1.3", "5.1", "5.2"],
                               expect_deflate=True)
    assert [(r.case, r.verdict) for r in summary.failures] == [("1.1.3", "FAILED"), ("5.2", "FAILED")]
    rows = {line.split()[0]: line.split()[1:] for line in driver.format_table(summary).splitlines()
            if line.split() and line.split()[0] in ("1", "5", "total")}
    # cases, OK, NON-STRICT, INFORMATIONAL, UNIMPLEMENTED, FAILED
    assert rows == {"1": ["3", "1", "1", "0", "0", "1"], "5": ["2", "1", "0", "0", "0", "1"],
                    "total": ["5", "2", "1", "0", "0", "2"]}


def test_units_cover_each_case_once():
    # Overlapping units would run cases twice and hide one report behind the other;
    # a case outside every unit would never run.
    try:
        wstest = driver.ensure_wstest()
    except driver.SetupError as error:
        pytest.skip(str(error))
    listed = driver.list_cases(wstest, [*driver.UNITS, "*"])
    per_unit = [c for u in driver.UNITS for c in listed[u]]
    assert len(per_unit) == len(set(per_unit))
    assert sorted(per_unit) == sorted(listed["*"])


# ---- the handshake probe -----------------------------------------------------------------

def _accept(key: bytes) -> bytes:
    return base64.b64encode(hashlib.sha1(key + driver.WS_GUID).digest())


def _read_client_frame(conn) -> tuple[int, bytes]:
    b0, b1 = driver._read_exact(conn, 2)
    length = b1 & 0x7F
    mask = driver._read_exact(conn, 4)
    payload = driver._read_exact(conn, length)
    return b0, bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def _fake_server(behaviour: str):
    """A one-connection server on a loopback port that answers the probe as `behaviour`."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        conn, _ = listener.accept()
        with conn, listener, contextlib.suppress(OSError, driver.ProbeError):
            # (the probe hangs up early on the behaviours it refuses)
            head = b""
            while b"\r\n\r\n" not in head:
                head += conn.recv(4096)
            key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key:"))
            if behaviour == "http-404":
                conn.sendall(b"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n")
                return
            if behaviour == "drops":
                return
            accept = b"wrong" if behaviour == "bad-accept" else _accept(key)
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            _, text = _read_client_frame(conn)
            if behaviour == "binary-echo":
                conn.sendall(bytes([0x82, len(text)]) + text)
            else:
                conn.sendall(bytes([0x81, len(text)]) + text)
            if behaviour == "no-close-answer":
                return
            _, close = _read_client_frame(conn)
            conn.sendall(bytes([0x88, len(close)]) + close)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return listener.getsockname()[1], thread


@pytest.mark.parametrize("behaviour,speaks", [
    ("echoes", True),
    ("http-404", False),
    ("drops", None),            # None: a ProbeError, the run fails instead of being skipped
    ("bad-accept", None),
    ("binary-echo", None),
    ("no-close-answer", None),
])
def test_probe(behaviour, speaks):
    port, thread = _fake_server(behaviour)
    if speaks is None:
        with pytest.raises(driver.ProbeError):
            driver.probe("127.0.0.1", port, timeout=5)
    else:
        assert driver.probe("127.0.0.1", port, timeout=5).speaks is speaks
    thread.join(5)


def test_probe_against_a_real_websocket_server(tmp_path):
    pytest.importorskip("uvicorn")
    port = driver.free_port()
    with driver.Server(driver.server_command("uvicorn", port), port, tmp_path / "log") as server:
        server.wait_listening()
        found = driver.probe("127.0.0.1", port)
    assert found.speaks, found.detail


# ---- the full run --------------------------------------------------------------------------

# Building the client's Python 2.7 may take up to half an hour, and a hung unit is killed
# only after 15 minutes.
@pytest.mark.timeout(3600)
def test_fuzzing_client_all_cases(tmp_path):
    name = os.environ.get("AUTOBAHN_SERVER", "velmor")
    shards = int(os.environ.get("AUTOBAHN_SHARDS", driver.default_shards()))
    port = driver.free_port()
    lines = []
    outcome = driver.run(driver.server_command(name, port), port, tmp_path, ["plain", "deflate"],
                         shards, expect_deflate=True, progress=lines.append)
    if not outcome.probe.speaks:
        pytest.skip(f"{name} does not speak WebSocket: it {outcome.probe.detail}")
    tables = "\n\n".join(driver.format_table(s) for s in outcome.summaries)
    print(f"\n{tables}\nwall time {outcome.seconds:.0f} s with {shards} shards, server CPU "
          f"{outcome.server_cpu:.0f} s")
    assert not [r for s in outcome.summaries for r in s.failures], "\n".join(lines) + "\n" + tables
