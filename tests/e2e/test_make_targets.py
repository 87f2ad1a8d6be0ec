"""What the Makefile's entry points would install and run, read from a dry run: `make run`
only what building and serving need (a new user's machine gets no compiler toolchain for
sanitizers, no load generators, no test frameworks), `make test` all of it, with every
native test run bounded in time."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

# Debian and Python packages each entry point must install.
BUILD_AND_SERVE = ["build-essential", "cmake", "ninja-build", "python3-dev", "python3-venv",
                   "libasio-dev", "zlib1g-dev", "libssl-dev", "scikit-build-core", "ninja",
                   # the build cache from the first build on: a later `make test` would
                   # otherwise bring it and change every compile rule of the next build
                   "ccache"]
TESTS_ONLY = ["libgtest-dev", "clang-19", "libclang-rt-19-dev", "wrk", "nghttp2-client", "curl",
              # the proxy of the README's recipe, which its test runs
              "nginx",
              "pytest", "pytest-timeout", "httpx", "h2", "websockets", "starlette", "fastapi",
              "django", "uvicorn", "hypercorn"]


def dry_run(target: str) -> list[str]:
    """The commands `make <target>` runs on a machine where nothing was done yet."""
    if shutil.which("make") is None or not (REPO / "Makefile").exists():
        pytest.skip("make or the Makefile is not available")
    # Run inside `make test`, the outer make's flags (jobserver, overrides) stay out.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    done = subprocess.run(["make", "--dry-run", "--always-make", target], cwd=REPO, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.replace("\\\n", " ").splitlines()  # one line per command


def install_words(commands: list[str]) -> set[str]:
    """The words of the commands that install something (apt-get or pip)."""
    words: set[str] = set()
    for command in commands:
        if "apt-get install" in command or "pip install" in command:
            words |= {re.split(r"[<>=]", w.strip("\"'"))[0] for w in re.findall(r"[\w\"'.<>=+-]+", command)}
    return words


@pytest.mark.parametrize("target,wanted,unwanted", [
    ("run", BUILD_AND_SERVE, TESTS_ONLY),
    ("test", BUILD_AND_SERVE + TESTS_ONLY, []),
], ids=["run", "test"])
def test_entry_point_installs_what_it_needs(target, wanted, unwanted):
    words = install_words(dry_run(target))
    assert sorted(set(wanted) - words) == []
    assert sorted(set(unwanted) & words) == []


def test_run_says_so_before_the_quiet_native_build():
    commands = dry_run("run")
    build = next(i for i, c in enumerate(commands) if "pip install" in c and c.rstrip().endswith(" ."))
    assert any(c.startswith("echo ") and "building" in c for c in commands[:build]), commands


def test_every_native_test_run_is_bounded_in_time():
    # A hung C++ test must fail the run, not stall it: each ctest run takes a preset with a
    # per-test timeout (the sanitizers' presets carry their options too) or its own
    # --timeout, and no unit or fuzz binary is started bare, here or by the fuzz script.
    presets = {p["name"]: p for p in json.loads((REPO / "CMakePresets.json").read_text())["testPresets"]}
    commands = dry_run("test")
    runs = [c for c in commands if re.search(r"(^|&&\s*)ctest\b", c)]
    assert len(runs) == 3, runs  # the units, then under ASan/UBSan and under TSan
    for command in runs:
        preset = re.search(r"--preset[= ](\S+)", command)
        assert "--timeout" in command or (
            preset and presets[preset.group(1)]["execution"].get("timeout")), command
    assert "TSAN_OPTIONS" in presets["tsan"]["environment"]
    assert any("--preset tsan" in c for c in runs), runs
    script = (REPO / "tools" / "run_fuzz.sh").read_text().replace("\\\n", " ").splitlines()
    bare = [c for c in commands + script if not c.lstrip().startswith("#")
            and re.search(r"build/(\S+/)?tests/(unit|fuzz)/", c) and not re.match(r"\s*timeout\b", c)]
    assert bare == []
