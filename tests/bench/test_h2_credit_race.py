"""The credit-race client of bench/h2_credit_race.py: connections that send their preface at
the same moment never get more credit in all than the server's bound has room for (no
timing is asserted; a build that races passes the bound in some trials)."""

from __future__ import annotations

import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import h2_credit_race  # noqa: E402


def test_prefaces_at_once_share_the_bound(capsys):
    assert h2_credit_race.main(["--trials", "10", "--connections", "4"]) == 0
    out = capsys.readouterr().out
    assert "trials past the bound (20 MiB): 0;" in out
    granted = [float(g) for g in out.split("granted MiB per trial: ")[1].splitlines()[0].split()]
    assert len(granted) == 10 and all(0 < g <= 20.0 for g in granted), granted


def test_what_counts_against_the_bound():
    mib = h2_credit_race.MiB
    # Four connections' own 65,535 bytes are under their floors: 20 MiB granted beyond them
    # is the bound exactly, a byte more is past it.
    assert not h2_credit_race.over_the_bound(20 * mib + 4, 4)
    assert h2_credit_race.over_the_bound(20 * mib + 5, 4)
