"""bench/held_input_costs.py's clients build what they claim and run against velmor at a tiny
size: the DATA frames carry the piece size asked for and stay within every window the server
grants, the chunks carry their extension, the trickled frame comes back whole. Memory and
timing figures are measured by hand, not here."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest
from hyperframe import frame as hf

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import held_input_costs as costs  # noqa: E402
import hostile_held_input as held  # noqa: E402


def parse_frames(data: bytes) -> list[hf.Frame]:
    frames = []
    while data:
        f, length = hf.Frame.parse_frame_header(memoryview(data[:9]))
        f.parse_body(memoryview(data[9:9 + length]))
        frames.append(f)
        data = data[9 + length:]
    return frames


class FakeSocket:
    """Takes what the sender writes; hands it what the test queued as the server's."""

    def __init__(self):
        self.wire = b""
        self.inbound = b""

    def setsockopt(self, *_):
        pass

    def setblocking(self, _):
        pass

    def sendall(self, data):
        self.wire += bytes(data)

    def send(self, data):
        self.wire += bytes(data)
        return len(data)

    def recv(self, _):
        data, self.inbound = self.inbound, b""
        return data


def test_h2_sender_sends_its_pieces_in_turn_within_every_window(monkeypatch):
    """Driven as a server would: its SETTINGS, then credit in steps on each stream. Every
    DATA frame carries the piece size, the streams take turns, and the sender never passes
    a stream's window or the connection's, and uses all the credit in whole pieces."""
    sock = FakeSocket()
    monkeypatch.setattr(held, "connect", lambda port: sock)
    sender = costs.H2Sender(8000, "/readonce", piece=3, total=1 << 20, streams=2)
    stats = {"streams_reset": 0, "body_bytes": 0}
    server = [held.frame(held.SETTINGS, 0, 0, held.struct.pack(">HI", held.INITIAL_WINDOW_SIZE, 300))]
    server += [held.frame(held.WINDOW_UPDATE, 0, sid, held.struct.pack(">I", n))
               for sid, n in ((1, 30), (3, 1000), (1, 7))]
    for data in server:
        sock.inbound = data
        sender.on_readable(stats)
        for _ in range(50):
            sender.on_writable(0.0, stats)
    frames = parse_frames(sock.wire[len(held.PREFACE):])
    sent: dict[int, int] = {}
    for f in frames:
        if isinstance(f, hf.DataFrame):
            assert len(f.data) == 3
            sent[f.stream_id] = sent.get(f.stream_id, 0) + 3
    assert [f.stream_id for f in frames if isinstance(f, hf.HeadersFrame)] == [1, 3]
    # Stream 1: 300 + 37 of window, stream 3: 1,300; within the connection's 65,535.
    assert sent == {1: 336, 3: 1299}
    assert stats["body_bytes"] == 336 + 1299


@pytest.mark.timeout(120)
@pytest.mark.parametrize("kind", costs.KINDS)
def test_attack_runs_against_velmor(kind, tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(BENCH), os.environ.get("PYTHONPATH")])))
    args = costs.parser().parse_args([
        "--settle", "0.2", "--tiny-bytes", "64KiB", "--tiny-connections", "4",
        "--tiny-many-bytes", "8KiB", "--tiny-seconds", "1", "--paced-connections", "4",
        "--paced-seconds", "0.5", "--ext-connections", "4", "--ext-seconds", "0.5",
        "--trickle-h1-bytes", "2000", "--trickle-h2-bytes", "20000", "--trickle-seconds", "20"])
    r = costs.run_attack(kind, "velmor", args, tmp_path)
    f = r["figures"]
    assert r["peak_mb"] >= r["after_mb"] - 1 and not r["capped"]
    assert r["gets"] or r["get_failures"]  # the prober ran
    if kind.startswith("ws-trickle"):
        assert f["echo"] == "whole" and f["ended"] == ""
        assert f["body_bytes"] > (2000 if kind.endswith("h1") else 20000)
    elif kind == "h1-chunk-ext":
        assert f["connections"] == 4 and f["chunks"] > 0 and f["ended_by_server"] == 0
    else:
        assert f["body_bytes"] > 0 and f["streams_reset"] == 0 and f["ended_by_server"] == 0
    assert kind in costs.describe(r)
