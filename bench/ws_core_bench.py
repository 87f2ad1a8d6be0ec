"""The pure WebSocket session core against the websockets library's Sans-I/O core.

Both sides echo the same client traffic in-process, with no sockets and no event loop:
masked client frames arrive in 64 KiB reads, every message is taken out and sent back,
and the output is collected once per read. velmor's side is the C++ AcceptedSessionCore
(bench/ws_core/ws_core_bench.cpp, built here in Release); the peer is
websockets.protocol.Protocol (server side, OPEN, with its C speedups for masking), the
same core uvicorn's websockets implementation runs on. The figure is CPU microseconds per
echoed message of the thread doing the work, and messages/s of one core.

    .venv/bin/python bench/ws_core_bench.py [--messages 200000] [--only NAMES]
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time
import zlib
from pathlib import Path

from websockets.extensions.permessage_deflate import PerMessageDeflate
from websockets.frames import Opcode
from websockets.protocol import Protocol, Side, State
from websockets.utils import apply_mask

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "bench-ws"
BINARY = BUILD / "ws_core_bench"
READ_SIZE = 65536

# name, payload size, text, deflate, share of --messages (large messages are fewer)
SCENARIOS = [
    ("text-32", 32, True, False, 1.0),
    ("binary-64k", 65536, False, False, 0.02),
    ("text-32-deflate", 32, True, True, 1.0),
    ("text-64k-deflate", 65536, True, True, 0.02),
]


def build() -> None:
    jobs = os.environ.get("JOBS", "3")
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=Release", "-DVELMOR_BUILD_MODULE=OFF",
         "-DVELMOR_BUILD_TESTS=OFF"],
        check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "velmor_codec", "-j", jobs],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(
        ["c++", "-O2", "-DNDEBUG", "-std=c++23", f"-I{ROOT / 'src'}",
         str(ROOT / "bench" / "ws_core" / "ws_core_bench.cpp"),
         str(BUILD / "libvelmor_codec.a"), "-lz", "-lcrypto", "-o", str(BINARY)],
        check=True)


def payload(size: int, text: bool, n: int) -> bytes:
    if text:
        words = b"the quick brown fox jumps over the lazy dog "
        return bytes(words[(i * 7 + i // 13) % len(words)] for i in range(size))
    return random.Random(42 + n).randbytes(size)


def client_stream(size: int, text: bool, deflate: bool, count: int) -> bytes:
    """The client's bytes for `count` messages, masked, compressed when agreed."""
    out = bytearray()
    base = payload(size, text, 0)
    for m in range(count):
        data = bytes([ord("a") + m % 26]) + base[1:] if text else bytes([m % 256]) + base[1:]
        opcode = Opcode.TEXT if text else Opcode.BINARY
        rsv1 = False
        if deflate:
            c = zlib.compressobj(1, zlib.DEFLATED, -15, 8)
            packed = c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)
            packed = packed[:-4] if packed.endswith(b"\x00\x00\xff\xff") else packed
            if len(packed) < len(data):
                data, rsv1 = packed, True
        out += masked_frame(opcode.value | (0x40 if rsv1 else 0), data)
    return bytes(out)


def masked_frame(first: int, data: bytes) -> bytes:
    """A final client frame (FIN set), masked; built by hand because the library's
    serializer refuses RSV1 without its extension objects."""
    n = len(data)
    head = bytes([0x80 | first])
    if n <= 125:
        head += bytes([0x80 | n])
    elif n <= 0xFFFF:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
    key = os.urandom(4)
    return head + key + apply_mask(data, key)


def run_websockets(size: int, text: bool, deflate: bool, messages: int) -> dict:
    count = max(1, min(messages, (4 << 20) // (size + 14)))
    stream = client_stream(size, text, deflate, count)
    proto = Protocol(Side.SERVER, state=State.OPEN, max_size=16 << 20)
    if deflate:
        proto.extensions = [PerMessageDeflate(True, True, 15, 15, {"level": 1})]
    done = 0
    out_bytes = 0
    cpu0 = time.thread_time()
    t0 = time.perf_counter()
    while done < messages:
        for at in range(0, len(stream), READ_SIZE):
            proto.receive_data(stream[at:at + READ_SIZE])
            for frame in proto.events_received():
                if frame.opcode is Opcode.TEXT:
                    proto.send_text(frame.data)
                elif frame.opcode is Opcode.BINARY:
                    proto.send_binary(frame.data)
                done += 1
            out_bytes += sum(len(b) for b in proto.data_to_send())
            if done >= messages:
                break
    return {"messages": done, "seconds": time.perf_counter() - t0,
            "cpu_seconds": time.thread_time() - cpu0, "output_bytes": out_bytes}


def run_velmor(size: int, text: bool, deflate: bool, messages: int) -> dict:
    done = subprocess.run(
        [str(BINARY), str(messages), str(size), "text" if text else "binary",
         "deflate" if deflate else "plain", str(READ_SIZE)],
        check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--messages", type=int, default=200_000)
    parser.add_argument("--only", nargs="*", help="scenario names to run")
    args = parser.parse_args()
    build()
    print(f"{'scenario':18} {'velmor us/msg':>14} {'msg/s':>11} "
          f"{'websockets us/msg':>18} {'msg/s':>10} {'ratio':>7}")
    for name, size, text, deflate, share in SCENARIOS:
        if args.only and name not in args.only:
            continue
        n = max(1000, int(args.messages * share))
        ours = run_velmor(size, text, deflate, n)
        peer = run_websockets(size, text, deflate, n)
        us_ours = ours["cpu_seconds"] / ours["messages"] * 1e6
        us_peer = peer["cpu_seconds"] / peer["messages"] * 1e6
        print(f"{name:18} {us_ours:14.3f} {ours['messages'] / ours['seconds']:11.0f} "
              f"{us_peer:18.3f} {peer['messages'] / peer['seconds']:10.0f} "
              f"{us_peer / us_ours:6.1f}x")
        if ours["output_bytes"] == 0 or peer["output_bytes"] == 0:
            print("  no output: the echo did not run", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
