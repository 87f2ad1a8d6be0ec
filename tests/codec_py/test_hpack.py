"""Differential tests of the HPACK codec against the Python `hpack` package.

Random header lists encoded by our encoder must decode to the same lists with `hpack`, and
blocks encoded by `hpack` must decode to the same lists with our decoder, over sequences of
blocks on one connection (so the dynamic tables must stay in step), with table size changes.

The C++ side is the test-only tool `velmor_hpack_tool`, found under VELMOR_UNIT_BUILD_DIR
(default build/unit).
"""

import random
import subprocess

import pytest

from unit_tools import unit_tool

hpack = pytest.importorskip("hpack")

TOOL = unit_tool("hpack", "velmor_hpack_tool")

NAMES = [
    b"content-type", b"cache-control", b"set-cookie", b"authorization", b"content-length",
    b"etag", b"location", b"date", b"server", b"vary", b"x-request-id", b"x-trace", b"link",
    b"accept-encoding", b"www-authenticate",
]
TOKEN = b"abcdefghijklmnopqrstuvwxyz0123456789-_.!#$%&'*+^`|~"
VALUE_BYTES = bytes([9] + list(range(0x20, 0x7F)) + list(range(0x80, 0x100)))
COMMON_VALUES = [b"", b"gzip, deflate", b"text/html", b"no-cache", b"0", b"a" * 200]


def random_name(rng):
    if rng.random() < 0.7:
        return rng.choice(NAMES)
    return bytes(rng.choice(TOKEN) for _ in range(rng.randint(1, 30)))


def random_value(rng, length=None):
    if rng.random() < 0.3:
        return rng.choice(COMMON_VALUES)
    if length is None:
        length = rng.choice([0, 1, 2, 3, 10, 40, 300, 1500, 3100])
    value = bytes(rng.choice(VALUE_BYTES) for _ in range(length))
    if rng.random() < 0.5:
        # Mostly printable text, which Huffman coding shortens.
        value = bytes(rng.choice(TOKEN) for _ in range(length))
    return value


def run_tool(mode, lines):
    result = subprocess.run(
        [str(TOOL), mode], input="".join(line + "\n" for line in lines), capture_output=True,
        text=True, check=True, timeout=60,
    )
    return result.stdout.splitlines()


@pytest.mark.parametrize("seed", range(6))
def test_our_encoder_decodes_with_hpack(seed):
    rng = random.Random(seed)
    commands, expected = [], []
    previous = []
    for _ in range(150):
        if rng.random() < 0.08:
            commands.append(f"size {rng.choice([0, 100, 256, 1024, 4096, 8192, 1 << 20])}")
        status = rng.choice([None, 200, 204, 404, 201, 307, 999, 100])
        headers = []
        for _ in range(rng.randint(0, 8)):
            if previous and rng.random() < 0.4:
                headers.append(rng.choice(previous))  # repeats hit the dynamic table
            else:
                headers.append((random_name(rng), random_value(rng)))
        previous = (previous + headers)[-30:]
        pairs = " ".join(f"{n.hex()}={v.hex()}" for n, v in headers)
        commands.append(f"block {'-' if status is None else status} {pairs}")
        want = ([(b":status", str(status).encode())] if status is not None else []) + headers
        expected.append(want)

    blocks = run_tool("encode", commands)
    assert len(blocks) == len(expected)
    decoder = hpack.Decoder(max_header_list_size=1 << 30)
    for i, (block, want) in enumerate(zip(blocks, expected)):
        assert not block.startswith("error"), block
        got = decoder.decode(bytes.fromhex(block), raw=True)
        assert [(bytes(n), bytes(v)) for n, v in got] == want, f"block {i}"
        # Our table never grows beyond 4096 bytes whatever the peer announces.
        assert decoder.header_table.maxsize <= 4096


def test_status_outside_three_digits_is_refused():
    assert run_tool("encode", ["block 99", "block 1000", "block 200"]) == [
        "error response status must be a three-digit code",
        "error response status must be a three-digit code",
        "88",
    ]


METHODS = [b"GET", b"POST", b"PUT", b"DELETE", b"OPTIONS", b"PATCH", b"PURGE"]


@pytest.mark.parametrize("seed", range(6))
def test_hpack_encoder_decodes_with_ours(seed):
    rng = random.Random(1000 + seed)
    encoder = hpack.Encoder()
    blocks, expected = [], []
    previous = []
    for _ in range(150):
        if rng.random() < 0.08:
            encoder.header_table_size = rng.choice([0, 64, 256, 1024, 4096])
        headers = [
            (b":method", rng.choice(METHODS)),
            (b":scheme", rng.choice([b"http", b"https"])),
            (b":path", b"/" + bytes(rng.choice(TOKEN) for _ in range(rng.randint(0, 40)))),
            (b":authority", rng.choice([b"example.com", b"localhost:8000", b"a.b.c"])),
        ]
        for _ in range(rng.randint(0, 8)):
            if previous and rng.random() < 0.4:
                headers.append(rng.choice(previous))
            else:
                headers.append((random_name(rng), random_value(rng)))
        previous = (previous + headers[4:])[-30:]
        huffman = rng.random() < 0.6
        blocks.append(encoder.encode(headers, huffman=huffman).hex())
        expected.append(headers)

    results = run_tool("decode", blocks)
    assert len(results) == len(expected)
    for i, (line, want) in enumerate(zip(results, expected)):
        assert line.startswith("ok"), f"block {i}: {line}"
        got = [tuple(bytes.fromhex(x) for x in pair.split("=")) for pair in line.split()[1:]]
        assert got == want, f"block {i}"


def test_our_decoder_reports_failures():
    results = run_tool("decode", ["80", "82"])
    # The first failure is final for the connection's decoder.
    assert results == ["error InvalidTableIndex", "error InvalidTableIndex"]
