"""Where the test-only command-line tools of the unit build are, and what a missing one means."""

import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def unit_tool(*parts: str) -> Path:
    """The tool at tests/unit/<parts> under VELMOR_UNIT_BUILD_DIR (default build/unit).

    A missing tool skips the calling module, unless it was meant to be built: when the run
    names the build directory (as `make pytest` does, right after building the units) or runs
    in CI, it fails instead, so that the peer tests cannot vanish unnoticed.
    """
    named = "VELMOR_UNIT_BUILD_DIR" in os.environ
    build = Path(os.environ.get("VELMOR_UNIT_BUILD_DIR", ROOT / "build" / "unit"))
    if not build.is_absolute():
        build = ROOT / build
    tool = build.joinpath("tests", "unit", *parts)
    if not tool.exists():
        message = f"{tool.name} is not built (looked for {tool}); build the unit tests first"
        if named or os.environ.get("CI", "").lower() == "true":
            pytest.fail(message, pytrace=False)
        pytest.skip(message, allow_module_level=True)
    return tool
