"""The request-head attack clients build what they claim to build, and each runs against
velmor at a tiny size and reports its figures.

The header blocks are checked with hpack (an independent decoder, its table carried from
block to block as the server's is): the references resolve to the entries the first block
adds, and the lists stay under the limit they are sized for. The runs against velmor assert
what shows the client reached the server as intended (the streams opened, the handshakes
answered), never memory or timing figures.
"""

from __future__ import annotations

import sys
from pathlib import Path

import hpack
import pytest
from hyperframe import frame as hf

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import hostile_heads as heads  # noqa: E402

AUTHORITY = "127.0.0.1:8000"


def list_size(fields) -> int:
    return sum(len(n) + len(v) + 32 for n, v in fields)


def decoder() -> hpack.Decoder:
    d = hpack.Decoder()
    d.max_header_list_size = 1 << 30
    return d


def test_protocols_value_has_its_size():
    for size in (1, 2, 3, 4000, 7976):
        value = heads.protocols_value(size)
        assert len(value) == size
        items = value.split(b",")
        # A short subprotocol every three bytes, none empty.
        assert len(items) == (size + 2) // 3 and all(item.strip(b"ab") == b"" and item for item in items)


def test_websocket_blocks_refer_to_the_entry_the_first_adds():
    d = decoder()
    protocols = heads.protocols_value(4000)
    first = d.decode(heads.websocket_block(AUTHORITY, protocols, 16, first=True), raw=True)
    later = d.decode(heads.websocket_block(AUTHORITY, protocols, 16, first=False), raw=True)
    for fields in (first, later):
        assert fields[:6] == [(b":method", b"CONNECT"), (b":scheme", b"http"), (b":path", b"/ws"),
                              (b":authority", AUTHORITY.encode()), (b":protocol", b"websocket"),
                              (b"sec-websocket-version", b"13")]
        assert fields[6:] == [(b"sec-websocket-protocol", protocols)] * 16
    # One byte per reference on the wire.
    assert len(heads.websocket_block(AUTHORITY, protocols, 16, first=False)) < 100


@pytest.mark.parametrize("entries", [1, 7, 60])
def test_reference_blocks_fill_the_list_to_just_under_the_limit(entries):
    limit = 65_536
    path = "/park?23"
    table = heads.ref_entries(limit, 1019, entries, path, AUTHORITY)
    d = decoder()
    first = d.decode(heads.refs_block(path, AUTHORITY, table, 1019, True), raw=True)
    later_block = heads.refs_block(path, AUTHORITY, table, 1019, False)
    later = d.decode(later_block, raw=True)
    assert first == later
    assert len(later) == 4 + 1019
    # The references go to the entries in turn.
    assert later[4:4 + 2 * entries] == table * 2
    assert limit - 1019 <= list_size(later) <= limit
    assert len(later_block) < 1019 + 40  # a byte per field, beyond the request's own


def test_literal_blocks_are_distinct_fields_that_fit_the_limit():
    fields = decoder().decode(heads.literals_block("/park?23", AUTHORITY, 1019), raw=True)
    assert len(fields) == 4 + 1019
    assert len(set(fields[4:])) == 1019
    assert list_size(fields) <= 65_536


def test_header_frames_split_a_block_at_the_frame_size():
    block = bytes(range(256)) * 150  # 38,400 bytes
    frames = []
    data = heads.header_frames(5, block, 16_384, end_stream=True)
    while data:
        f, length = hf.Frame.parse_frame_header(memoryview(data[:9]))
        f.parse_body(memoryview(data[9:9 + length]))
        frames.append(f)
        data = data[9 + length:]
    assert [type(f) for f in frames] == [hf.HeadersFrame, hf.ContinuationFrame, hf.ContinuationFrame]
    assert frames[0].flags == {"END_STREAM"}
    assert frames[1].flags == set() and frames[2].flags == {"END_HEADERS"}
    assert b"".join(f.data for f in frames) == block
    assert {f.stream_id for f in frames} == {5}


def test_websocket_h1_head_has_the_protocol_lines():
    head = heads.ws_h1_head(8000, 7, 8000)
    lines = head.split(b"\r\n")
    protocol_lines = [line for line in lines if line.startswith(b"Sec-WebSocket-Protocol: ")]
    assert len(protocol_lines) == 7 and {len(line) for line in protocol_lines} == {8000}
    assert head.endswith(b"\r\n\r\n") and b"Upgrade: websocket" in head


def test_selection():
    assert heads.selection("h2-head-pin,velmor") == (["h2-head-pin"], ["velmor"])
    assert heads.selection("") == (list(heads.KINDS), list(heads.SERVERS))
    with pytest.raises(SystemExit):
        heads.selection("h3-refs")


TINY = ["--settle", "0.2", "--hold", "1.5", "--processes", "2",
        "--ws-sessions", "3", "--ws-h1-connections", "3",
        "--refs-connections", "2", "--refs-streams", "3",
        "--cancel-inflight", "3", "--cancel-seconds", "1",
        "--pin-connections", "2", "--pin-streams", "3"]


@pytest.mark.parametrize("kind", heads.KINDS)
def test_attack_runs_against_velmor(kind, tmp_path):
    args = heads.parser().parse_args(TINY)
    outcome = heads.run_attack(kind, "velmor", args, tmp_path)
    f = outcome.figures
    assert outcome.start_kib > 0 and outcome.peak_kib >= outcome.start_kib
    assert outcome.probes or outcome.probe_failures  # the prober ran
    assert not outcome.capped
    assert f["bytes_sent"] > 0
    if kind == "ws-protocols-h2":
        assert f["extended_connect"] and f["connections"] == 1
        # 16 fields of about 1,333 subprotocols each: refused before the application.
        assert f["statuses"] == {"400": 3}
    elif kind == "ws-protocols-h1":
        assert f["statuses"] == {"HTTP/1.1 400 Bad Request": 3}
    elif kind == "h2-header-refs-cancel":
        assert f["streams_opened"] >= 3 and f["streams_cancelled"] >= 3
        assert "goaways" not in f
    else:
        # The streams were taken as requests: none refused, none answered (they park).
        assert f["connections"] == 2 and f["streams_opened"] == 6
        assert "statuses" not in f and "resets" not in f and "goaways" not in f
    heads.print_outcome(outcome)  # the report's lines format from these figures
