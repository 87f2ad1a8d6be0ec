"""The honest-uploads client of bench/h2_honest_uploads.py: its bodies change their CRC-32
wherever a piece is lost, moved or taken from another stream; the upload route pauses
after each receive() when asked; small runs against velmor (beyond its 100 concurrent
streams too) report every stream answered 200 and nothing reset; and a failed velmor run
makes the script's exit status 1. No timing is asserted."""

from __future__ import annotations

import asyncio
import runpy
import sys
import zlib
from pathlib import Path
from types import SimpleNamespace

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import h2_honest_uploads as uploads  # noqa: E402


def test_bodies_are_stamped_per_stream_and_offset():
    size = 3 * uploads.PIECE + 4096 + 5
    body = b"".join(uploads.pieces(uploads.tag_of(1, 2), size))
    assert len(body) == size
    assert uploads.crc_of(uploads.tag_of(1, 2), size) == f"{zlib.crc32(body):08x}"
    # The random block repeats every piece; the stamps keep every 4 KiB apart.
    assert uploads.STAMP.unpack_from(body, uploads.PIECE + 4096) == (uploads.tag_of(1, 2),
                                                                      uploads.PIECE + 4096)
    other = b"".join(uploads.pieces(uploads.tag_of(2, 1), size))
    assert len(other) == size and other != body
    swapped = body[:4096] + body[8192:12288] + body[4096:8192] + body[12288:]
    assert zlib.crc32(swapped) != zlib.crc32(body)


@pytest.mark.parametrize("text, figures", [
    ("4x16x16MiB", (4, 16, 16 << 20)), ("2x100x1MiB", (2, 100, 1 << 20)),
    ("1x4x256KiB", (1, 4, 256 << 10))])
def test_layouts_parse(text, figures):
    layout = uploads.Layout.parse(text)
    assert (layout.connections, layout.streams, layout.body) == figures


@pytest.mark.parametrize("text", ["4x16", "0x4x1MiB", "4x16x16MiBx2"])
def test_bad_layouts_are_refused(text):
    with pytest.raises(ValueError):
        uploads.Layout.parse(text)


def test_upload_pauses_after_each_receive_but_the_last(monkeypatch):
    apps = SimpleNamespace(**runpy.run_path(str(BENCH / "apps.py")))
    pieces = [b"a" * 10, b"b" * 20, b"c" * 30]
    crc = f"{zlib.crc32(b''.join(pieces)):08x}"
    slept, sent, log = [], [], []

    async def sleep(seconds):
        slept.append(seconds)
        log.append("sleep")

    async def receive():
        log.append("receive")
        n = log.count("receive")
        return {"type": "http.request", "body": pieces[n - 1], "more_body": n < len(pieces)}

    async def send(message):
        sent.append(message)

    monkeypatch.setattr(apps.asyncio, "sleep", sleep)
    scope = {"type": "http", "path": "/upload",
             "query_string": f"size=60&crc32={crc}&pause=5".encode()}
    asyncio.run(apps.upload(scope, receive, send))
    assert slept == [0.005, 0.005]
    assert log == ["receive", "sleep", "receive", "sleep", "receive"]
    assert sent[0]["status"] == 200 and sent[1]["body"] == f"60 {crc}\n".encode()


@pytest.mark.parametrize("layout, client", [
    ("1x4x256KiB", "bursty"), ("1x4x256KiB", "stalling"),
    # More streams than velmor's 100 concurrent: the rest are opened as others finish.
    ("1x120x16KiB", "paced"),
])
def test_small_run_against_velmor(layout, client, tmp_path, capsys):
    assert uploads.main(["--only", "velmor", "--layouts", layout, "--clients", client,
                         "--runs", "1", "--timeout", "30", "--logs", str(tmp_path)]) == 0
    out = capsys.readouterr().out
    streams = uploads.Layout.parse(layout).streams
    run = next(line for line in out.splitlines() if line.startswith("velmor "))
    assert f" ok    {streams}/{streams} answered 200; resets: none; GOAWAY: none;" in run


def test_a_failed_velmor_run_fails_the_script(monkeypatch, tmp_path, capsys):
    def reset_run(name, layout, kind, index, args, logs):
        return uploads.RunRecord(name, layout.text, kind, index, streams=4, answered_ok=3,
                                 resets={0xB: 1}, reset_streams=["c0 s7: ENHANCE_YOUR_CALM"])

    monkeypatch.setattr(uploads, "run_once", reset_run)
    argv = ["--layouts", "1x4x1MiB", "--clients", "bursty", "--runs", "1", "--logs", str(tmp_path)]
    assert uploads.main(["--only", "velmor", *argv]) == 1
    assert "ENHANCE_YOUR_CALM 1" in capsys.readouterr().out
    # The peer's failures are reported, not the check's.
    assert uploads.main(["--only", "hypercorn", *argv]) == 0
