"""HTTP/2 flood probes: traffic that costs the server work or memory without producing
requests (rapid reset, requests the server must reset itself, CONTINUATION, SETTINGS, PING
and empty-DATA floods, floods of frames that change nothing such as PRIORITY and
WINDOW_UPDATE, the zero-window stall, HPACK bombs).

Each probe runs against a server of its own and reads the server process's CPU time and
memory from /proc: the flood must be cut off with the right answer, the CPU it cost must
stay small and the peak resident size must not grow with the flood's volume. The bounds
are generous multiples of what a bounded server spends; an unbounded one overshoots them by
far (the volumes below amount to hundreds of megabytes or hundreds of thousands of
answers).
"""

from __future__ import annotations

import os
import signal
import threading
import time

import pytest
from hyperframe import frame as hf

from h2frames import (
    ACK, CANCEL, CONTINUATION, ENHANCE_YOUR_CALM, HEADERS, INITIAL_WINDOW_SIZE, NO_ERROR, PREFACE, REFUSED_STREAM,
    H2Client, ServerFrameError, data, frame, ping, priority, request_headers, rst_stream, settings,
    window_update,
)

CPU_BOUND_S = 5.0
RSS_BOUND_MB = 64
TICKS = os.sysconf("SC_CLK_TCK")


class Usage:
    """CPU seconds and peak resident growth of a process since this object was made."""

    def __init__(self, pid: int):
        self.pid = pid
        self.cpu0 = self._cpu()
        self.rss0 = self._status("VmRSS")

    def _cpu(self) -> float:
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime, all threads

    def _status(self, key: str) -> int:
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])  # kB
        raise KeyError(key)

    def check(self) -> None:
        cpu = self._cpu() - self.cpu0
        grown_mb = (self._status("VmHWM") - self.rss0) / 1024
        assert cpu < CPU_BOUND_S, f"the flood cost {cpu:.1f} s of CPU"
        assert grown_mb < RSS_BOUND_MB, f"peak resident size grew by {grown_mb:.0f} MB"


def flood(client: H2Client, chunks) -> threading.Thread:
    """Sends the chunks from a thread (the server may stop reading at any point) while the
    test reads the answers."""
    def run():
        try:
            for chunk in chunks:
                client.sock.sendall(chunk)
        except OSError:
            pass  # the server ended the connection: what the probe waits for
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def start(server_factory, *args):
    server = server_factory("apps.raw_h2:app", *args)
    return server, Usage(server.serving_pid)


def connect(server, *pairs) -> H2Client:
    client = H2Client(server.connect(), timeout=20)
    client.handshake(*pairs)
    return client


def still_serves(server) -> None:
    client = connect(server)
    client.send(client.headers(1))
    assert client.response(1).body == b"hello"
    client.sock.close()


# :method GET, :scheme http, :path /, :authority test, then a field with an empty name: a
# malformed request, reset with PROTOCOL_ERROR before any application runs.
MALFORMED_BLOCK = b"\x82\x86\x84\x01\x04test" + b"\x00\x00\x01x"


def malformed_requests(c: H2Client):
    for batch in range(100):
        first = 1 + 2 * 1000 * batch
        yield b"".join(c.headers(stream, block=MALFORMED_BLOCK) for stream in range(first, first + 2000, 2))


def rapid_reset(c: H2Client):
    hold = request_headers("/hold")
    for stream in range(1, 2 * 20_000, 2):
        yield c.headers(stream, hold) + rst_stream(stream)


def continuation_frames(c: H2Client, payload: bytes, count: int):
    yield frame(HEADERS, 0x1, 1, c.block(request_headers())[:4])
    for _ in range(count):
        yield frame(CONTINUATION, 0, 1, payload)


def empty_data(c: H2Client):
    yield c.headers(1, request_headers("/noread", "POST"), end_stream=False)
    for _ in range(100):
        yield data(1, b"", end=False) * 1000


def on_held_stream(unit: bytes):
    """`unit` over and over while stream 1's response is open (its DATA earned a few
    WINDOW_UPDATE frames, far from these)."""
    def chunks(c: H2Client):
        yield c.headers(1, request_headers("/hold"))
        for _ in range(100):
            yield unit * 1000
    return chunks


PRIORITY_UPDATE = 0x10  # RFC 9218: an extension this server does not speak, like any unknown type

FLOODS = [  # (name, server arguments, chunks to send)
    ("rapid reset", [], rapid_reset),
    ("CONTINUATION flood of empty frames", [], lambda c: continuation_frames(c, b"", 100_000)),
    ("CONTINUATION flood of full frames", [], lambda c: continuation_frames(c, b"\0" * 16_384, 20_000)),
    # With a configured block size the stream is reset early, but the block is still read
    # to its end (its HPACK state matters), so the overall cap must hold there too.
    ("CONTINUATION flood past the configured block size", ["--h2-max-header-block-size", "1000"],
     lambda c: continuation_frames(c, b"\0" * 16_384, 20_000)),
    ("SETTINGS flood", [], lambda c: (settings() * 1000 for _ in range(100))),
    ("PING flood", [], lambda c: (ping() * 1000 for _ in range(100))),
    ("PING ACK flood", [], lambda c: (ping(flags=0x1) * 1000 for _ in range(100))),
    ("empty DATA flood", [], empty_data),
    # Frames the server does nothing with.
    ("PRIORITY flood", [], lambda c: (b"".join(priority(2 * i + 1) for i in range(1000)) for _ in range(100))),
    ("connection WINDOW_UPDATE flood", [], lambda c: (window_update(0, 1) * 1000 for _ in range(100))),
    ("stream WINDOW_UPDATE flood", [], on_held_stream(window_update(1, 1))),
    ("PRIORITY_UPDATE flood", [], lambda c: (frame(PRIORITY_UPDATE, 0, 0, b"\0\0\0\1u=1") * 1000
                                             for _ in range(100))),
    ("SETTINGS ACK flood", [], lambda c: (settings(flags=ACK) * 1000 for _ in range(100))),
    ("RST_STREAM flood on a finished stream", [], lambda c: (
        [c.headers(1)] + [rst_stream(1) * 1000 for _ in range(100)])),
    # Streams the server resets itself, each answered with RST_STREAM: they count with the
    # client's own resets.
    ("malformed requests", [], malformed_requests),
    ("DATA on a finished stream", [], lambda c: (
        [c.headers(1)] + [data(1, b"x", end=False) * 1000 for _ in range(100)])),
]


@pytest.mark.parametrize("args, chunks", [pytest.param(a, c, id=n) for n, a, c in FLOODS])
def test_flood_is_cut_off(server_factory, args, chunks):
    server, usage = start(server_factory, *args)
    client = connect(server)
    sender = flood(client, chunks(client))
    # Streams refused before the limit trips (REFUSED_STREAM) are fine.
    client.expect_goaway(ENHANCE_YOUR_CALM, timeout=30, allow_resets=True)
    sender.join(timeout=30)
    client.sock.close()
    usage.check()
    still_serves(server)


# Clients that leave their requests as browsers and RPC clients do, and a first flight over
# a limit the client has not seen yet: none of them is a flood. Each takes its own
# connection and must be served without a GOAWAY.

def navigation(server):
    """A page left with 100 requests pending on slow handlers (they never look at their
    request again), then the next page's 100."""
    client = connect(server)
    left = range(1, 200, 2)
    client.send(*[client.headers(stream, request_headers("/noread")) for stream in left])
    client.wait_for(lambda f: all(s in client.responses and client.responses[s].body for s in left))
    following = range(201, 400, 2)
    client.send(*[rst_stream(stream) for stream in left], *[client.headers(stream) for stream in following])
    assert [client.response(stream).body for stream in following] == [b"hello"] * len(following)
    return client


def deadline_cancels(server):
    """Calls that outlive their deadline: 400 a second, each cancelled 0.1 s after it was
    sent while its handler still runs, 600 in all (three times the reset limit's worth)."""
    client = connect(server)
    pending: list[tuple[float, int]] = []
    start = time.monotonic()
    for n in range(600):
        stream = 1 + 2 * n
        client.send(client.headers(stream, request_headers("/sleep?1")))
        pending.append((time.monotonic() + 0.1, stream))
        while pending and pending[0][0] <= time.monotonic():
            client.send(rst_stream(pending.pop(0)[1]))
        time.sleep(max(0.0, start + (n + 1) / 400 - time.monotonic()))
    for due, stream in pending:
        time.sleep(max(0.0, due - time.monotonic()))
        client.send(rst_stream(stream))
    client.send(client.headers(1201))
    assert client.response(1201).body == b"hello"
    return client


def first_flight(server):
    """350 requests sent with the preface, before the server's SETTINGS (and their limit of
    100) could be read: the first 100 are served, the rest refused."""
    client = H2Client(server.connect(), timeout=20)
    streams = range(1, 700, 2)
    client.send(PREFACE, settings(), *[client.headers(stream, request_headers("/sleep?1")) for stream in streams])
    resets = {}

    def settled(f) -> bool:
        if isinstance(f, hf.RstStreamFrame):
            resets[f.stream_id] = f.error_code
        return len(resets) + sum(r.ended for r in client.responses.values()) == len(streams)
    client.wait_for(settled)
    assert [client.responses[stream].body for stream in streams[:100]] == [b"slept"] * 100
    assert resets == {stream: REFUSED_STREAM for stream in streams[100:]}
    return client


@pytest.mark.parametrize("client_run", [navigation, deadline_cancels, first_flight])
def test_cancels_and_unavoidable_refusals_are_not_cut_off(server_factory, client_run):
    server, _ = start(server_factory)
    client = client_run(server)
    client.expect_alive()
    assert not any(isinstance(f, hf.GoAwayFrame) for f in client.log)
    client.sock.close()


def served_after_retries(client: H2Client, stream: int, deadline: float):
    """`GET /` on `stream`, sent again on the next stream ids while the server refuses it
    with REFUSED_STREAM (which tells a client the request was not processed), a little
    later each time; the response that ends it."""
    pause = 0.01
    while True:
        client.send(client.headers(stream))
        try:
            return client.response(stream, timeout=max(0.1, deadline - time.monotonic()))
        except ServerFrameError:
            refused = client.log[-1]
            assert isinstance(refused, hf.RstStreamFrame) and refused.stream_id == stream \
                and refused.error_code == REFUSED_STREAM, refused
            assert time.monotonic() < deadline, f"still refused at stream {stream}"
        time.sleep(pause)
        pause = min(pause * 2, 0.5)
        stream += 2


def test_cancelled_streams_count_until_the_loop_has_taken_their_starts(server_factory):
    """While the event loop is busy (an application blocks it), streams the client cancels
    keep counting until the loop has taken, and skipped, their applications' starts: a
    third page of them is refused instead of queueing more starts on the loop. Once the
    loop is back the client is served, and nothing ended the connection."""
    server, _ = start(server_factory)
    blocker = connect(server)
    blocker.send(blocker.headers(1, request_headers("/block?3")))
    assert server.report("block") == "blocking"  # the loop is inside the blocking call
    client = connect(server)
    pages = [range(1 + 200 * page, 201 + 200 * page, 2) for page in range(3)]
    for page in pages:
        client.send(*[client.headers(stream) for stream in page])
        time.sleep(0.05)  # past the early-cancel age: a change of mind, not rapid reset
        client.send(*[rst_stream(stream) for stream in page])
    resets = {}

    def refused_page(f) -> bool:
        if isinstance(f, hf.RstStreamFrame):
            resets[f.stream_id] = f.error_code
        return len(resets) == len(pages[2])
    client.wait_for(refused_page)
    assert resets == {stream: REFUSED_STREAM for stream in pages[2]}
    assert blocker.response(1).body == b"unblocked"
    # The loop skips the queued starts after the blocker's answer, so a stream sent at once
    # may still be refused: as a client does, send it again on a new stream until it is
    # served (the bound is a hang guard, far above the time the loop takes).
    assert served_after_retries(client, 601, deadline=time.monotonic() + 30).body == b"hello"
    assert not any(isinstance(f, hf.GoAwayFrame) for f in client.log)
    client.sock.close()
    blocker.sock.close()


def test_large_download_crediting_every_data_frame_is_not_cut_off(server_factory):
    # The most a well-behaved client gives back: a WINDOW_UPDATE for the stream and one for
    # the connection after every DATA frame (here some 5,000 of them in a second or two),
    # with windows large enough that the server never waits for them.
    server, _ = start(server_factory)
    client = connect(server, (INITIAL_WINDOW_SIZE, 2**24))
    client.send(window_update(0, 2**24), client.headers(1, request_headers("/stream?5000")))
    got = 0
    while True:
        f = client.next_frame(timeout=30)
        assert f is not None and not isinstance(f, (hf.GoAwayFrame, hf.RstStreamFrame)), f
        if isinstance(f, hf.DataFrame):
            got += len(f.data)
            if f.flow_controlled_length:
                client.send(window_update(0, f.flow_controlled_length),
                            window_update(1, f.flow_controlled_length))
            if "END_STREAM" in f.flags:
                break
    assert got == 5000 * 1024
    client.expect_alive()


def test_slow_header_block_is_cut_off(server_factory):
    # Each CONTINUATION comes in time for an idle timer, but the block as a whole does not.
    server, usage = start(server_factory, "--timeout-request-header", "1")
    client = connect(server)
    client.send(frame(HEADERS, 0x1, 1, client.block(request_headers())[:4]))

    def trickle():
        for _ in range(40):
            yield frame(CONTINUATION, 0, 1, b"")
            threading.Event().wait(0.1)
    sender = flood(client, trickle())
    client.expect_goaway(ENHANCE_YOUR_CALM, timeout=3)
    sender.join(timeout=10)
    usage.check()


def test_stalled_request_body_is_cancelled(server_factory):
    # A body that stops arriving cannot hold its stream (and its application) forever.
    server, usage = start(server_factory, "--timeout-request-body-idle", "1")
    client = connect(server)
    client.send(client.headers(1, request_headers("/hold", "POST"), end_stream=False), data(1, b"x", end=False))
    client.expect_reset(1, CANCEL)
    assert server.report("hold") == "disconnect"
    client.expect_alive()
    usage.check()


@pytest.mark.parametrize("args", [pytest.param([], id="default limits"),
                                  pytest.param(["--h2-max-header-list-size", "0"], id="no list limit")])
def test_hpack_bomb_is_answered_431(server_factory, args):
    # One table entry of 4,000 bytes, then blocks made of nothing but references to it: each
    # 16 KiB block would expand to 64 MB of fields.
    server, usage = start(server_factory, *args)
    client = connect(server)
    value = b"b" * 4_000
    base = b"\x82\x86\x84\x01\x04test"
    insert = b"\x40\x06x-bomb\x7f" + _integer(len(value) - 127) + value
    client.send(frame(HEADERS, 0x5, 1, base + insert))
    assert client.response(1).status == 200
    blocks = [frame(HEADERS, 0x5, stream, base + b"\xbe" * (16_384 - len(base)))
              for stream in range(3, 3 + 2 * 100, 2)]
    client.send(*blocks)
    for stream in range(3, 3 + 2 * 100, 2):
        response = client.response(stream)
        assert response.status == 431 and response.body == b""
    usage.check()
    client.expect_alive()


def _integer(rest: int) -> bytes:
    """The continuation bytes of an HPACK integer whose prefix is full (RFC 7541 §5.1)."""
    out = b""
    while rest >= 128:
        out += bytes([rest % 128 + 128])
        rest //= 128
    return out + bytes([rest])


def test_zero_window_stall_keeps_memory_bounded(server_factory):
    # Responses of 2 MB (in 1 KiB body events) on 100 streams that the client never lets
    # through: buffering them would take 200 MB. The applications wait in send() instead.
    server, usage = start(server_factory, "--timeout-graceful-shutdown", "1")
    client = connect(server, (INITIAL_WINDOW_SIZE, 0))
    client.send(*[client.headers(stream, request_headers("/stream?2000")) for stream in range(1, 200, 2)])
    heads = set()
    while len(heads) < 100:
        f = client.next_frame()
        assert not isinstance(f, (hf.DataFrame, hf.GoAwayFrame, hf.RstStreamFrame)), f
        if isinstance(f, hf.HeadersFrame):
            heads.add(f.stream_id)
    client.expect_alive()
    # Time for the applications to push all they can: an unbounded server would buffer the
    # whole 200 MB in well under this.
    time.sleep(1.0)
    usage.check()
    still_serves(server)
    # The stalled streams cannot hold the server past its shutdown deadline.
    server.proc.send_signal(signal.SIGTERM)
    client.expect_goaway(NO_ERROR, timeout=10, allow_resets=True)
    assert server.proc.wait(timeout=10) == 0
