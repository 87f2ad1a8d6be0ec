"""The HEAD and stop benchmark reads the server's frames right, and runs end to end against
velmor: every HEAD is answered and every stop ends within its bound (the figures
themselves are the benchmark's, never checked here)."""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import response_ends  # noqa: E402


def frame(kind: int, stream: int, payload: bytes = b"") -> bytes:
    return response_ends.frame(kind, 0x4, stream, payload)


@pytest.mark.parametrize("data, seen", [
    (b"", False),
    (frame(4, 0) + frame(8, 0, b"\0\0\0\1"), False),           # SETTINGS, WINDOW_UPDATE
    (frame(4, 0) + frame(1, 1, b"\x88"), True),                # then HEADERS on stream 1
    (frame(1, 3, b"\x88"), False),                             # another stream's
    ((frame(4, 0) + frame(1, 1, b"\x88"))[:-1], False),        # not complete yet
])
def test_headers_of_the_first_stream_are_found(data, seen):
    assert response_ends._h2_headers_seen(data) is seen


def test_runs_against_velmor():
    done = subprocess.run(
        [sys.executable, str(BENCH / "response_ends.py"), "--only", "velmor", "--clients", "2",
         "--repeat", "2", "--grace", "1"],
        capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    heads = re.findall(r"^velmor\s+(h1|h2)\s+\S+ m?s\s+\S+ m?s\s+2/2$", done.stdout, re.M)
    assert sorted(heads) == ["h1", "h2"], done.stdout
    stops = re.findall(r"^velmor\s+(h1|h2)\s+(SIGTERM|SIGHUP)\s+2\s+\d+\.\d+ s$", done.stdout,
                       re.M)
    assert len(stops) == 4, done.stdout
