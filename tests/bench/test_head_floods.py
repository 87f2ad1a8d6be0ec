"""The HEAD-flood benchmark runs end to end against velmor at a tiny size: its clients are
answered, the well-behaved clients move their bytes whole, and a stop ends the runs the
flood left (the memory and latency figures are the benchmark's, never checked here)."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import head_floods  # noqa: E402


def test_selection():
    assert head_floods.selection("h2,resend") == (list(head_floods.SERVERS), ["h2"], ["resend"])
    assert head_floods.selection("") == (list(head_floods.SERVERS), ["h1", "h2"],
                                         ["stream", "resend"])
    with pytest.raises(SystemExit):
        head_floods.selection("h3")


@pytest.mark.parametrize("protocol", head_floods.PROTOCOLS)
@pytest.mark.parametrize("app", list(head_floods.APPS))
def test_runs_against_velmor(protocol, app, tmp_path):
    args = head_floods.parser().parse_args(
        ["--depth", "4", "--seconds", "1.5", "--settle", "0.5", "--honest-size", "1MiB"])
    upload = tmp_path / "upload.bin"
    upload.write_bytes(b"u" * (1 << 20))
    with head_floods.serving_this_app():
        outcome = head_floods.run("velmor", protocol, app, 2, args, tmp_path, upload)
    assert outcome.stats.answers > 0
    assert set(outcome.stats.statuses) == {"200" if protocol == "h1" else "answer"}
    assert outcome.probes  # fresh requests were answered during the flood
    assert outcome.honest and all(t is not None for t in outcome.honest.values()), outcome.honest
    assert outcome.stop_s is not None  # SIGTERM ended the process, runs and all
    assert outcome.errors == 0
    head_floods.print_outcome(outcome)  # the report's line formats from these figures
