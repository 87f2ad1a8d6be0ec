"""What the `velmor` command's two processes share: the options as the user types them, and
how a server process's failure becomes one error line and an exit status.

The command line (`velmor.__main__`) and the server process it starts (`velmor.supervisor`)
both import this module; neither imports the other.
"""

from __future__ import annotations

import sys
import traceback
from typing import Callable

__all__ = ["option_flag", "run_server"]


def option_flag(setting: str) -> str:
    """The command-line option of a `Config` setting (`max_request_body_size` is
    `--max-request-body-size`; the repeatable `response_headers` is `--response-header`)."""
    if setting == "response_headers":
        return "--response-header"
    return "--" + setting.replace("_", "-")


def run_server(serve_call: Callable[[], None]) -> int:
    """Runs `serve_call` and turns its failures into the command's messages and exit status."""
    from velmor.server import AppImportError

    try:
        serve_call()
    except AppImportError as exc:
        if exc.__cause__ is not None:
            # An error inside the application's own code: where it happened matters.
            traceback.print_exception(exc.__cause__, file=sys.stderr)
        print(f"velmor: error: {exc}", file=sys.stderr)
        return 1
    except (ValueError, OverflowError) as exc:
        # Configuration values the server refuses (OverflowError: a value too large for a
        # 32-bit setting).
        print(f"velmor: error: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    return 0
