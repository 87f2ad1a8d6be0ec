"""Interop of the WebSocket codec with the Python websockets and wsproto libraries.

Frames and compressed messages that those libraries produce as a client must decode
correctly; frames we produce must parse in wsproto, and our compressed payloads must
inflate with Python's zlib (raw deflate, wbits=-15).
"""

import random
import subprocess
import zlib

import pytest

from unit_tools import unit_tool

websockets_frames = pytest.importorskip("websockets.frames")
websockets_deflate = pytest.importorskip("websockets.extensions.permessage_deflate")
wsproto_frames = pytest.importorskip("wsproto.frame_protocol")
wsproto_extensions = pytest.importorskip("wsproto.extensions")

TOOL = unit_tool("websocket", "ws_codec_tool")

AGREED = "permessage-deflate; server_no_context_takeover; client_no_context_takeover"
Frame = websockets_frames.Frame
Op = websockets_frames.Opcode


def run_tool(args, data: bytes) -> list[str]:
    done = subprocess.run([str(TOOL), *args], input=data, capture_output=True, check=True)
    return done.stdout.decode().splitlines()


def decode(data: bytes, deflate=False, limit=None) -> list[str]:
    args = ["decode"]
    if deflate:
        args.append("--deflate")
    if limit is not None:
        args += ["--limit", str(limit)]
    return run_tool(args, data)


def websockets_client_deflate():
    # The client side of the agreed configuration: no context takeover both ways.
    return websockets_deflate.PerMessageDeflate(
        remote_no_context_takeover=True,
        local_no_context_takeover=True,
        remote_max_window_bits=15,
        local_max_window_bits=15,
    )


def wsproto_deflate():
    ext = wsproto_extensions.PerMessageDeflate()
    ext.finalize(AGREED)
    return ext


MESSAGES = [
    ("text", "Hello"),
    ("text", ""),
    ("text", "h\u00e9llo w\u00f6rld \u2603 \U0001f600" * 50),
    ("binary", b"\x00\x01\x02\xff" * 3),
    ("binary", bytes(range(256)) * 300),
    ("text", "a" * 70000),
]


def payload_bytes(kind, data):
    return data.encode() if kind == "text" else data


def expected_line(kind, data):
    return f"{kind} {payload_bytes(kind, data).hex()}"


@pytest.mark.parametrize("deflate", [False, True])
def test_websockets_client_frames_decode(deflate):
    extensions = [websockets_client_deflate()] if deflate else []
    wire = b""
    for kind, data in MESSAGES:
        op = Op.TEXT if kind == "text" else Op.BINARY
        wire += Frame(op, payload_bytes(kind, data)).serialize(mask=True, extensions=extensions)
    wire += Frame(Op.PING, b"ping!").serialize(mask=True, extensions=extensions)
    # A fragmented message (compressed as a whole when deflate is on), with a ping inside.
    rng = random.Random(7)
    body = bytes(rng.getrandbits(8) for _ in range(3000)) + b"z" * 5000
    wire += Frame(Op.BINARY, body[:100], fin=False).serialize(mask=True, extensions=extensions)
    wire += Frame(Op.PONG, b"").serialize(mask=True, extensions=extensions)
    wire += Frame(Op.CONT, body[100:4000], fin=False).serialize(mask=True, extensions=extensions)
    wire += Frame(Op.CONT, body[4000:], fin=True).serialize(mask=True, extensions=extensions)
    reason = "bye \u2603"
    wire += Frame(Op.CLOSE, websockets_frames.Close(1000, reason).serialize()).serialize(
        mask=True, extensions=extensions
    )
    if deflate:
        # The library really compressed: without the extension the first frame's RSV1 is refused.
        assert decode(wire) == ["error 1002 websocket extensions are not negotiated"]
    lines = decode(wire, deflate=deflate)
    assert lines == [expected_line(k, d) for k, d in MESSAGES] + [
        f"ping {b'ping!'.hex()}",
        "pong",
        f"binary {body.hex()}",
        f"close 1000 {reason.encode().hex()}",
        "need-more",
    ]


def test_wsproto_compressed_client_messages_decode():
    proto = wsproto_frames.FrameProtocol(client=True, extensions=[wsproto_deflate()])
    wire = b""
    for kind, data in MESSAGES:
        wire += proto.send_data(data, fin=True)
    lines = decode(wire, deflate=True)
    assert lines == [expected_line(k, d) for k, d in MESSAGES] + ["need-more"]
    # The compressible messages really were compressed (RSV1 on the first frame).
    assert wire[0] & 0x40


def test_compressed_message_over_limit_is_refused_with_1009():
    proto = wsproto_frames.FrameProtocol(client=True, extensions=[wsproto_deflate()])
    wire = proto.send_data(b"\x00" * 1_000_000, fin=True)
    assert len(wire) < 2000
    assert decode(wire, deflate=True, limit=65536) == [
        "error 1009 websocket message exceeded the configured limit"
    ]
    zeros = bytes(1_000_000)
    assert decode(wire, deflate=True) == [f"binary {zeros.hex()}", "need-more"]


def encode(opcode: int, payload: bytes, deflate=False) -> bytes:
    args = ["encode", str(opcode)] + (["--deflate"] if deflate else [])
    return bytes.fromhex(run_tool(args, payload)[0])


@pytest.mark.parametrize("deflate", [False, True])
def test_our_frames_parse_in_wsproto(deflate):
    extensions = [wsproto_deflate()] if deflate else []
    proto = wsproto_frames.FrameProtocol(client=True, extensions=extensions)
    for kind, data in MESSAGES:
        opcode = 1 if kind == "text" else 2
        wire = encode(opcode, payload_bytes(kind, data), deflate=deflate)
        proto.receive_bytes(wire)
        frames = list(proto.received_frames())
        assert len(frames) == 1
        frame = frames[0]
        assert frame.message_finished
        assert frame.payload == data


@pytest.mark.parametrize(
    "payload",
    [b"a" * 1000, "h\u00e9llo \u2603".encode() * 400, bytes(range(256)) * 40 + b"\x00" * 9000],
)
def test_our_compressed_payloads_inflate_with_python_zlib(payload):
    wire = encode(2, payload, deflate=True)
    assert wire[0] == 0xC2  # FIN, RSV1, binary
    length = wire[1] & 0x7F
    offset = 2 + {126: 2, 127: 8}.get(length, 0)
    body = wire[offset:]
    assert not body.endswith(b"\x00\x00\xff\xff")
    assert len(body) < len(payload)
    inflater = zlib.decompressobj(wbits=-15)
    assert inflater.decompress(body + b"\x00\x00\xff\xff") == payload


def test_incompressible_payload_goes_out_uncompressed():
    wire = encode(2, b"\x9c\x3e", deflate=True)
    assert wire == b"\x82\x02\x9c\x3e"
