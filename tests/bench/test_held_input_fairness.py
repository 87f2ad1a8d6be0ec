"""bench/held_input_fairness.py: beside one connection that spends the credit its waiting
stream earns on streams whose applications read once and then stop, and beside 200
connections that hold credit they never use, the honest clients are served: a WebSocket
session gets the echoes of messages up to 16 MB, an upload to an application that reads
completes, and so does one to an application that sleeps two seconds before it reads. How
long they take is measured by hand, not here; each must finish within the script's
generous timeout."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import held_input_fairness as fairness  # noqa: E402
import ws_unfinished  # noqa: E402


@pytest.fixture
def velmor(tmp_path, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [str(BENCH), os.environ.get("PYTHONPATH")])))
    with ws_unfinished.Serving("velmor", sys.executable, tmp_path) as serving:
        yield serving


@pytest.mark.timeout(240)
@pytest.mark.parametrize("attack, options", [
    ("pin", []),
    ("credit", ["--credit-connections", "200"]),
])
def test_honest_clients_are_served_beside_credit_nobody_may_shed(velmor, attack, options):
    args = fairness.parser().parse_args(["--attack", attack, "--settle", "0.2",
                                         "--honest-timeout", "60", *options])
    r = fairness.run(velmor, attack, args)
    assert fairness.honest_ok(r), fairness.describe(r)
    a = r["attackers"]
    if attack == "pin":
        # The attacker got its streams open and sent, and none of them was cut.
        assert a["streams_opened"] == 9 and a["data_bytes"] > 0 and a["streams_reset"] == 0
    else:
        assert a["connections"] == 200 and a["ended_by_server"] == 0
