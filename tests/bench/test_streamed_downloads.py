"""The streamed-download benchmark's clients get what they ask for, and each case runs
against velmor at a tiny size and reports its figures.

The WebSocket client is checked against velmor's own messages (an independent count of the
bytes the application sent); the runs assert only that every client got its whole body,
never a speed.
"""

from __future__ import annotations

import sys
from pathlib import Path

import importlib.util

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import hostile_held_input as hh  # noqa: E402
import streamed_downloads as downloads  # noqa: E402

# bench/apps.py by its path: the end-to-end tests' own `apps` package may hold the name.
_spec = importlib.util.spec_from_file_location("bench_apps", BENCH / "apps.py")
apps = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(apps)


def test_download_pieces_cover_the_total():
    scope = {"query_string": b"piece=1000&total=2500"}
    assert list(apps.download_pieces(scope)) == [1000, 1000, 500]
    assert list(apps.download_pieces({"query_string": b"piece=7&total=0"})) == []


def test_selection():
    assert downloads.selection("h1-64k-8,velmor") == (["h1-64k-8"], ["velmor"])
    assert downloads.selection("") == (list(downloads.CASES), ["velmor", "uvicorn", "hypercorn"])
    with pytest.raises(SystemExit):
        downloads.selection("h3-64k-8")


@pytest.fixture(scope="module")
def velmor(tmp_path_factory):
    server = hh.start_server("velmor", tmp_path_factory.mktemp("downloads"), sys.executable)
    yield server
    hh.stop_server(server)


@pytest.mark.parametrize("case", [c for c in downloads.CASES if c.endswith("-1")] + ["h2-64k-8"])
def test_case_runs_against_velmor(case, velmor):
    total = 3 * (1 << 20) + 12345  # not a whole number of pieces
    run = downloads.run_case(case, velmor, total, timeout=60)
    assert run.mbps > 0 and run.seconds > 0
    column = downloads.Column("velmor", [run])
    downloads.print_case(case, [column], ["velmor"], None)


def test_the_websocket_client_counts_the_payload(velmor):
    total = 5 * 65536 + 1
    got = downloads.ws_client(velmor.port, f"/download?piece=65536&total={total}")
    assert got == total
