"""The held-input attack clients build what they claim to build, and each runs against
velmor at a tiny size and reports its figures.

The frames are checked with hyperframe and hpack (independent decoders); the h2-park
client's flow control is driven with a server's SETTINGS and WINDOW_UPDATEs and must never
send beyond a window. The runs against velmor assert what shows the client reached the
server as intended (the malformed HEADERS reset one by one with PROTOCOL_ERROR, the
upgrades answered 101, the body bytes taken), never memory or timing figures.
"""

from __future__ import annotations

import argparse
import base64
import struct
import sys
from pathlib import Path

import hpack
import pytest
from hyperframe import frame as hf

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import hostile_held_input as held  # noqa: E402

AUTHORITY = "127.0.0.1:8000"


def decode_block(block: bytes) -> list[tuple[bytes, bytes]]:
    decoder = hpack.Decoder()
    decoder.max_header_list_size = 1 << 30
    return decoder.decode(block, raw=True)


def parse_frames(data: bytes) -> list[hf.Frame]:
    frames = []
    while data:
        f, length = hf.Frame.parse_frame_header(memoryview(data[:9]))
        f.parse_body(memoryview(data[9:9 + length]))
        frames.append(f)
        data = data[9 + length:]
    return frames


def test_request_blocks_decode():
    assert decode_block(held.request_block("POST", "/park?9", AUTHORITY)) == [
        (b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/park?9"),
        (b":authority", AUTHORITY.encode())]
    # The malformed block is a whole request plus one field with an empty name.
    assert decode_block(held.malformed_block(AUTHORITY))[-1] == (b"", b"x")
    assert decode_block(held.malformed_block(AUTHORITY))[:4] == decode_block(
        held.request_block("GET", "/", AUTHORITY))


@pytest.mark.parametrize("size", [100, 4000, 65_536, 504 * 1024])
def test_padded_block_has_its_size_and_decodes(size):
    block = held.padded_block(AUTHORITY, size)
    assert len(block) == size
    fields = decode_block(block)
    assert fields[:4] == decode_block(held.request_block("GET", "/", AUTHORITY))
    assert all(name.startswith(b"x-pad-") for name, _ in fields[4:])


def test_malformed_batches_number_their_streams():
    batches = held.malformed_batches(8000, 5, batch=2)
    assert [len(parse_frames(b)) for b in batches] == [2, 2, 1]
    frames = [f for b in batches for f in parse_frames(b)]
    assert [f.stream_id for f in frames] == [1, 3, 5, 7, 9]
    for f in frames:
        assert isinstance(f, hf.HeadersFrame)
        assert f.flags == {"END_STREAM", "END_HEADERS"}
        assert decode_block(f.data)[-1] == (b"", b"x")


def test_h2c_upgrade_request_carries_valid_settings():
    head = held.h2c_upgrade_head(8000, "/park?9", 1 << 20).decode()
    lines = dict(line.split(": ", 1) for line in head.split("\r\n")[1:] if ": " in line)
    assert lines["Upgrade"] == "h2c"
    assert lines["Connection"] == "Upgrade, HTTP2-Settings"
    assert lines["Content-Length"] == str(1 << 20)
    payload = base64.urlsafe_b64decode(lines["HTTP2-Settings"] + "==")
    assert held.parse_settings(payload) == {held.MAX_CONCURRENT_STREAMS: 100}
    assert head.endswith("\r\n\r\n")


def test_frame_reader_splits_a_stream_fed_bytewise():
    stream = (held.frame(held.SETTINGS, 0, 0, struct.pack(">HI", 4, 70_000))
              + held.frame(held.WINDOW_UPDATE, 0, 0, struct.pack(">I", 5))
              + held.frame(held.GOAWAY, 0, 0, struct.pack(">II", 7, held.ENHANCE_YOUR_CALM)))
    reader = held.FrameReader()
    got = [f for i in range(len(stream)) for f in reader.feed(stream[i:i + 1])]
    assert [(k, s) for k, _, s, _ in got] == [(held.SETTINGS, 0), (held.WINDOW_UPDATE, 0),
                                              (held.GOAWAY, 0)]
    assert held.goaway_fields(got[2][3]) == (7, held.ENHANCE_YOUR_CALM)


def test_h2_park_client_stays_inside_every_window():
    """Driven as a server would: small SETTINGS windows, then credit in steps. The DATA it
    queues never passes a stream's or the connection's window, never exceeds the frame
    size, and uses all the credit it was given."""
    conn = held.H2ParkConnection(sock=None, block=held.request_block("POST", "/park", AUTHORITY),
                                 streams_wanted=3)
    stats = {"streams_opened": 0, "streams_reset": 0, "data_bytes": 0}
    server = (held.frame(held.SETTINGS, 0, 0, struct.pack(">HIHIHI", held.INITIAL_WINDOW_SIZE, 30_000,
                                                         held.MAX_FRAME_SIZE, 16_384,
                                                         held.MAX_CONCURRENT_STREAMS, 2))
              + held.frame(held.WINDOW_UPDATE, 0, 0, struct.pack(">I", 100_000)))
    conn.handle(server, stats)
    sent: dict[int, int] = {}
    for credit in (None, (0, 1_000), (1, 500), (0, 40_000)):
        if credit is not None:
            stream, increment = credit
            conn.handle(held.frame(held.WINDOW_UPDATE, 0, stream, struct.pack(">I", increment)),
                        stats)
        conn.open_streams(stats)
        conn.fill(b"\0" * conn.frame_size, 1 << 20, stats)
        for f in parse_frames(bytes(conn.out)):
            if isinstance(f, hf.DataFrame):
                assert len(f.data) <= 16_384
                sent[f.stream_id] = sent.get(f.stream_id, 0) + len(f.data)
        conn.out.clear()
    # Two streams (the server's limit), each with 30,000 of window; the connection had
    # 65,535 + 100,000 + 1,000 + 40,000, so the stream windows (plus 500 on stream 1) bound it.
    assert sorted(sent) == [1, 3]
    assert sent == {1: 30_500, 3: 30_000}
    assert stats["data_bytes"] == 60_500
    assert conn.conn_window == 65_535 + 100_000 + 1_000 + 40_000 - 60_500


def test_selection():
    assert held.selection("h2-malformed,velmor") == (["h2-malformed-read", "h2-malformed-noread"],
                                                     ["velmor"])
    assert held.selection("") == (list(held.KINDS), list(held.SERVERS))
    with pytest.raises(SystemExit):
        held.selection("h3-park")


TINY = ["--settle", "0.2", "--processes", "2",
        "--h2-park-connections", "1", "--h2-park-streams", "3", "--h2-park-seconds", "0.5",
        "--h1-park-connections", "3", "--h1-park-length", "64MiB", "--h1-park-seconds", "0.5",
        "--malformed-frames", "50", "--malformed-seconds", "5",
        "--continuation-connections", "3", "--continuation-block", "40KiB",
        "--continuation-fill", "0.3", "--continuation-hold", "0.8",
        "--upgrade-connections", "3", "--upgrade-body", "64KiB", "--upgrade-seconds", "0.8"]


@pytest.mark.parametrize("kind", held.KINDS)
def test_attack_runs_against_velmor(kind, tmp_path):
    args = held.parser().parse_args(TINY)
    outcome = held.run_attack(kind, "velmor", args, tmp_path)
    f = outcome.figures
    assert outcome.start_kib > 0 and outcome.peak_kib >= outcome.start_kib
    assert outcome.probes or outcome.probe_failures  # the prober ran
    assert not outcome.capped
    if kind == "h2-park":
        assert f["connections"] == 1 and f["streams_opened"] == 3
        assert f["data_bytes"] > 0 and f["streams_reset"] == 0 and f["endings"] == []
    elif kind == "h1-park":
        assert f["connections"] == 3 and f["body_bytes"] > 0
        assert not [s for s in f["statuses"] if s.split()[1].startswith("4")]  # a sound request
    elif kind.startswith("h2-malformed"):
        assert f["frames_sent"] == 50 and f["sender_end"] == "all sent"
        # Each HEADERS was a request of its own, refused on its stream.
        assert f["rst_codes"] == {"PROTOCOL_ERROR": 50}
    elif kind == "slow-continuation":
        assert f["connections"] == 3
        assert f["frames_sent"] == 3 * len(range(0, 40 * 1024, 16_384))
        assert f["block_bytes"] == 3 * 40 * 1024
        # Held for less than the server's header timeout: none was refused.
        assert f["goaways"] == {}
    elif kind == "h2c-upgrade":
        assert f["connections"] == 3 and f["bodies_complete"] == 3
        assert f["statuses"] == {"HTTP/1.1 101 Switching Protocols": 3}
    held.print_outcome(outcome)  # the report's lines format from these figures
