"""The clients of bench/h2_cancels.py count what the server did to their streams: each runs
against velmor at a tiny size (no timing is asserted) and reports every stream it opened
as answered or refused, and the connection as not ended."""

from __future__ import annotations

import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import h2_cancels  # noqa: E402


def test_clients_run_against_velmor(capsys):
    assert h2_cancels.main(["--only", "velmor", "--streams", "20", "--rates", "400",
                            "--seconds", "0.5", "--first-flight", "120"]) == 0
    rows = {line.split()[1]: line for line in capsys.readouterr().out.splitlines()[1:]}
    assert "next page: 20/20 answered, 0 refused; GOAWAY: none" in rows["navigation"]
    assert "GOAWAY: none; a call after: answered" in rows["deadline-400"]
    assert "100 answered, 20 refused, 0 unanswered; GOAWAY: none" in rows["first-flight"]
