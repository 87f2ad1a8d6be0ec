"""The upload benchmark counts an upload as good only when every byte arrived in order: its
file changes its CRC-32 wherever a piece is lost, repeated or moved, the clients' answers
are read right, and each client uploads a small file to velmor with the check passing (and
failing when the expected CRC is wrong)."""

from __future__ import annotations

import argparse
import shutil
import struct
import sys
import zlib
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import upload_bench  # noqa: E402

SIZE = 3 * (1 << 20) + 4096 + 17


@pytest.fixture(scope="module")
def upload_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("upload") / "upload"
    upload_bench.write_upload(path, SIZE)
    return path


def test_upload_file_stamps_every_piece(upload_file):
    data = upload_file.read_bytes()
    assert len(data) == SIZE
    assert upload_bench.crc_of(upload_file, SIZE) == f"{zlib.crc32(data):08x}"
    offsets = [struct.unpack_from(">Q", data, i)[0] for i in range(0, SIZE - 8, 4096)]
    assert offsets == list(range(0, SIZE - 8, 4096))
    # Two 4 KiB pieces swapped (the random part repeats every MiB): the CRC changes.
    swapped = data[:4096] + data[8192:12288] + data[4096:8192] + data[12288:]
    assert zlib.crc32(swapped) != zlib.crc32(data)


H2LOAD_OK = """finished in 1.00s, 16.00 req/s, 1.00MB/s
requests: 16 total, 16 started, 16 done, 16 succeeded, 0 failed, 0 errored, 0 timeout
status codes: 16 2xx, 0 3xx, 0 4xx, 0 5xx
"""


@pytest.mark.parametrize("case, out, h2load_log, verdict", [
    ("h1-curl", "1000 0000abcd\n\nstatus 200\n", "", "ok"),
    ("h2-curl", "1000 0000abcd\nstatus 200", "", "ok"),
    ("h1-curl", "999 0000abcd\n\nstatus 422\n", "", "status 422"),
    ("h1-curl", "1000 0000abce\n\nstatus 200\n", "", "answer"),
    ("h1-curl", "", "", "status ?"),
    ("h2-nghttp", "1000 0000abcd\n", "", "ok"),
    ("h2-nghttp", "1000 ffffffff\n", "", "answer"),
    ("h2load-64k", H2LOAD_OK, "", "ok"),
    ("h2load-64k", H2LOAD_OK.replace("16 2xx, 0 3xx, 0 4xx", "15 2xx, 0 3xx, 1 4xx"), "", "1 not 2xx"),
    ("h2load-64k", H2LOAD_OK.replace("16 succeeded, 0 failed", "15 succeeded, 1 failed"), "", "15/16"),
    ("h2load-64k", "connect: Connection refused\n", "", "h2load: h2load gave no result"),
])
def test_answers_are_checked(case, out, h2load_log, verdict, tmp_path):
    log = tmp_path / "log"
    log.write_text(h2load_log)
    got = upload_bench.check_answer(case, out, log, "1000 0000abcd", 16)
    if verdict == "ok":
        assert got == "ok"
    else:
        assert got != "ok" and verdict in got, got


def args(**overrides) -> argparse.Namespace:
    base = dict(velmor_python=sys.executable, h2load_clients=2, h2load_streams=4, timeout=60)
    base.update(overrides)
    return argparse.Namespace(**base)


@pytest.mark.parametrize("case", upload_bench.CASES)
def test_upload_to_velmor(case, upload_file, tmp_path):
    if not shutil.which(upload_bench.TOOLS[case]):
        pytest.skip(f"{upload_bench.TOOLS[case]} is not installed (make setup installs it)")
    crc = upload_bench.crc_of(upload_file, SIZE)
    # h2load-64k posts 64 KiB bodies, as many as make the size; h2load-16m one body of the
    # whole file (smaller than 16 MiB).
    size = 4 * 65536 if case == "h2load-64k" else SIZE
    run = upload_bench.run_case(case, "velmor", upload_file, size, crc, args(), tmp_path)
    assert run.check == "ok", run.check
    assert run.bytes > 0 and run.seconds > 0


def test_wrong_crc_fails_the_check(upload_file, tmp_path):
    run = upload_bench.run_case("h1-curl", "velmor", upload_file, SIZE, "00000000", args(), tmp_path)
    assert run.check.startswith("status 422"), run.check


@pytest.mark.parametrize("requests, clients, connections", [
    (16_384, 4, 17),  # 1 GiB of 64 KiB bodies: no connection carries over 1,000 requests
    (1_000, 4, 4), (64, 4, 4), (2, 4, 2),
])
def test_h2load_connections(requests, clients, connections):
    got = upload_bench.h2load_connections(requests, args(h2load_clients=clients))
    assert got == connections
    assert -(-requests // got) <= upload_bench.REQUESTS_PER_CONNECTION
