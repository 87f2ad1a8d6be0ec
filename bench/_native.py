"""Finding the benchmark-only native module and choosing the event loop, for the
micro-benchmarks (inbox_bench.py, python_cost.py)."""

from __future__ import annotations

import asyncio
import importlib
import os
import sys
from pathlib import Path
from typing import Any, Callable

ROOT = Path(__file__).resolve().parent.parent


def load_bench_module() -> Any:
    """Imports _velmor_bench from $VELMOR_BENCH_BUILD_DIR (default build/bench), or exits
    with the command that builds it."""
    build_dir = Path(os.environ.get("VELMOR_BENCH_BUILD_DIR", ROOT / "build" / "bench"))
    sys.path.insert(0, str(build_dir))
    try:
        return importlib.import_module("_velmor_bench")
    except ImportError as exc:
        sys.exit(f"cannot import _velmor_bench from {build_dir} ({exc}); "
                 f"build it with: bash bench/build_native.sh")
    finally:
        sys.path.remove(str(build_dir))


def loop_factory(name: str) -> tuple[str, Callable[[], asyncio.AbstractEventLoop]]:
    """("uvloop"|"asyncio", factory). "auto" is uvloop when installed, like velmor's CLI."""
    if name in ("auto", "uvloop"):
        try:
            import uvloop
            return "uvloop", uvloop.new_event_loop
        except ImportError:
            if name == "uvloop":
                raise
    return "asyncio", asyncio.new_event_loop


def run(main: Callable[[], Any], loop: str) -> Any:
    name, factory = loop_factory(loop)
    with asyncio.Runner(loop_factory=factory) as runner:
        return runner.run(main())


def median(values: list[float]) -> float:
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2
