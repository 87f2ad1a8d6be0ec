"""The slow-reader clients build what they claim to build, and each case runs against
velmor at a tiny size and reports its figures.

The extended CONNECT's header block is checked with hpack (an independent decoder). The
runs against velmor assert what shows the clients reached the server as intended (the slow
readers got the stream's answer and were not cut), never memory or timing figures.
"""

from __future__ import annotations

import sys
from pathlib import Path

import hpack
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import slow_readers as slow  # noqa: E402


def test_connect_block_decodes():
    decoder = hpack.Decoder()
    assert decoder.decode(slow.connect_block("/stream?piece=1"), raw=True) == [
        (b":method", b"CONNECT"), (b":protocol", b"websocket"), (b":scheme", b"http"),
        (b":path", b"/stream?piece=1"), (b":authority", b"127.0.0.1"),
        (b"sec-websocket-version", b"13")]


def test_selection():
    assert slow.selection("h1-slow,velmor") == (["h1-slow"], ["velmor"])
    assert slow.selection("") == (list(slow.CASES), list(slow.SERVERS))
    with pytest.raises(SystemExit):
        slow.selection("h3-slow")


TINY = ["--hold", "0.5", "--settle", "0.2", "--h1-1m-clients", "2", "--h1-64k-clients", "2",
        "--h2-streams", "2", "--h2-conns", "2", "--ws-sessions", "2", "--slow-clients", "2",
        "--slow-rate", "65536", "--slow-seconds", "1", "--small-clients", "2",
        "--grid-conns", "2", "--grid-streams", "2", "--paused-conns", "2"]


@pytest.mark.parametrize("case", slow.CASES)
def test_case_runs_against_velmor(case, tmp_path):
    args = slow.parser().parse_args(TINY)
    outcome = slow.run_case(case, "velmor", args, tmp_path)
    assert outcome.start_kib > 0 and outcome.peak_kib >= outcome.start_kib
    assert outcome.probes or outcome.probe_failures  # the prober ran
    assert not outcome.capped
    if outcome.slow is not None:
        assert len(outcome.slow) == 2
        for reader in outcome.slow:
            assert not reader.cut
            assert reader.read > 0
            if case == "h2-slow":
                assert reader.data > 0  # the stream's DATA came, and the window was granted back
            elif case == "ws-slow":
                assert reader.first.startswith(b"HTTP/1.1 101 ")
            else:
                assert reader.first.startswith(b"HTTP/1.1 200 ")
    slow.print_outcome(outcome, None)  # the report's lines format from these figures
