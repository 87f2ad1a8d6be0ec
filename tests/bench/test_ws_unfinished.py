"""bench/ws_unfinished.py's clients work: the server's frames are split wherever the reads
cut them, and at a tiny size against velmor, over both protocols and with both attacks,
the legitimate session gets its echoes back intact, the attackers open sessions and send,
and the memory and the fresh GETs are measured. With seven attackers the legitimate
session is never closed; how long its echoes take is measured by hand, not here."""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import ws_unfinished  # noqa: E402


def server_frame(first: int, payload: bytes) -> bytes:
    n = len(payload)
    if n < 126:
        return bytes([first, n]) + payload
    if n < 65536:
        return bytes([first, 126]) + n.to_bytes(2, "big") + payload
    return bytes([first, 127]) + n.to_bytes(8, "big") + payload


def test_frames_are_split_wherever_the_reads_cut_them():
    frames = [(0x82, os.urandom(n)) for n in (0, 1, 125, 126, 65535, 65536, 70000)]
    frames += [(0x89, b"ping"), (0x02, b"first"), (0x80, b"last"), (0x88, b"\x03\xf1")]
    wire = b"".join(server_frame(first, payload) for first, payload in frames)
    for step in (1, 3, 8, 4096, len(wire)):
        buf, got = bytearray(), []
        for at in range(0, len(wire), step):
            buf += wire[at:at + step]
            got += ws_unfinished.split_frames(buf)
        assert got == frames and not buf
    assert ws_unfinished.close_code(frames[-1][1]) == "1009"


@pytest.fixture
def velmor(tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(BENCH), os.environ.get("PYTHONPATH")])))
    with ws_unfinished.Serving("velmor", sys.executable, tmp_path) as serving:
        yield serving


@pytest.mark.parametrize("attack", ["endless", "silent"])
@pytest.mark.parametrize("protocol", ["h1", "h2"])
def test_clients_run_against_velmor(velmor, protocol, attack):
    r = ws_unfinished.run(velmor, protocol, attack, attackers=2, seconds=2.0, silent_fragments=2,
                          after=0.2)
    # The legitimate session echoed, and every echo was the message sent.
    assert r["echoes"] > 0 and r["wrong_echoes"] == 0
    assert r["legit_sessions_opened"] >= 1 and len(r["echo_latencies_s"]) == r["echoes"]
    # Each attacker process opened sessions, got bytes out and reported.
    assert r["attackers_reported"] == 2
    assert r["attacker_sessions_opened"] >= 2 and r["attacker_sent_bytes"] > 0
    # The serving process's memory and the fresh GETs were measured.
    assert r["rss_before_mib"] > 0 and r["rss_peak_growth_mib"] >= r["rss_after_growth_mib"] - 1
    assert r["gets"] > 0 and r["get_median_ms"] is not None
    assert "legitimate session" in ws_unfinished.row_text(r)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("attack", ["endless", "silent"])
@pytest.mark.parametrize("protocol", ["h1", "h2"])
def test_the_legitimate_session_is_never_closed(velmor, protocol, attack):
    """Beside seven sessions that hold unfinished messages for applications waiting in
    receive(), and come back when cut, the process passes its limit on held input again and
    again: the sessions holding the most are cut with 1009, and the legitimate session,
    which holds one message at a time, is never closed and gets every echo whole."""
    r = ws_unfinished.run(velmor, protocol, attack, attackers=7, seconds=10.0, after=0.2)
    assert r["legit_closes"] == [] and r["legit_sessions_opened"] == 1
    assert r["echoes"] > 0 and r["wrong_echoes"] == 0
    assert r["attacker_codes"] and all("1009" in code for code in r["attacker_codes"]), \
        r["attacker_codes"]


def test_alternated_runs_write_their_rows(tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", os.environ.get("PYTHONPATH", ""))
    out = tmp_path / "runs.json"
    ws_unfinished.main(["--protocol", "h2", "--attack", "silent", "--attackers", "1",
                        "--silent-fragments", "1", "--seconds", "1", "--after", "0.1",
                        "--runs", "2", "--alternate", sys.executable, "--json", str(out)])
    rows = json.loads(out.read_text())
    assert [r["build"] for r in rows] == [sys.executable, sys.executable]
    assert all(r["echoes"] > 0 and r["wrong_echoes"] == 0 for r in rows)
