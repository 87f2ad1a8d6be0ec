"""The HTTP/2 benchmark reads h2load's summary and per-request log right: failed, errored,
timed-out and non-2xx requests are errors, and the latency percentiles count only the
successful requests of the log."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import h2_bench  # noqa: E402

SUMMARY = """finished in 2.00s, 6.00 req/s, 1.00KB/s
requests: 12 total, 12 started, 10 done, 6 succeeded, 4 failed, 3 errored, 1 timeout
status codes: 5 2xx, 0 3xx, 1 4xx, 2 5xx
traffic: 0B (0) total
"""


def test_summary_and_log(tmp_path):
    log = tmp_path / "log"
    # start, status, microseconds; failed streams have status -1.
    rows = [(200, us) for us in (100, 200, 300, 400, 5000)] + [(404, 90_000), (-1, 80_000)]
    log.write_text("".join(f"1700000000000000\t{s}\t{us}\n" for s, us in rows))
    r = h2_bench.parse_h2load(SUMMARY, log)
    assert (r.succeeded, r.failed, r.errored, r.timeout, r.non_2xx) == (6, 4, 3, 1, 3)
    assert r.p50_ms == pytest.approx(0.3)
    assert r.p99_ms == pytest.approx(5.0)


def test_no_summary_is_an_error(tmp_path):
    (tmp_path / "log").write_text("")
    with pytest.raises(RuntimeError, match="no result"):
        h2_bench.parse_h2load("connect: Connection refused\n", tmp_path / "log")


@pytest.mark.parametrize("values, fraction, expected", [
    ([1], 0.99, 1), (list(range(1, 101)), 0.99, 99), (list(range(1, 101)), 0.5, 50),
    (list(range(1, 11)), 0.99, 10), ([], 0.5, float("nan")),
])
def test_percentile(values, fraction, expected):
    got = h2_bench.percentile(values, fraction)
    assert got == expected or (got != got and expected != expected)
