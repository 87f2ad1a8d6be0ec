"""What the `velmor` command's two processes share: the options as the user types them, and
how a server process's failure becomes one error line and an exit status.

The command line (`velmor.__main__`) and the server process it starts (`velmor.supervisor`)
both import this module; neither imports the other.
"""

from __future__ import annotations

import re
import sys
import traceback
from dataclasses import fields
from typing import Any, Callable

from velmor.config import Config

__all__ = ["option_flag", "refusal_text", "run_server", "ReadTrackingConfig"]


def option_flag(setting: str) -> str:
    """The command-line option of a `Config` setting (`max_request_body_size` is
    `--max-request-body-size`; the repeatable `response_headers` is `--response-header`)."""
    if setting == "response_headers":
        return "--response-header"
    return "--" + setting.replace("_", "-")


_SETTING_NAME = re.compile(r"\b(" + "|".join(sorted(Config.option_names(), key=len, reverse=True))
                           + r")\b")


class ReadTrackingConfig(Config):
    """A `Config` that remembers the last setting read from it. The native core reads the
    settings in a fixed order and stops at the first one it refuses, so after a refusal the
    last setting read is the refused one, even when the core's message does not name it."""

    def __getattribute__(self, name: str) -> Any:
        if name in _SETTINGS:
            object.__setattr__(self, "_last_read", name)
        return object.__getattribute__(self, name)

    @property
    def refused_option(self) -> str | None:
        """The option of the last setting read, unless that was one the host fills in."""
        name = self.__dict__.get("_last_read")
        return option_flag(name) if name in _OPTIONS else None


_SETTINGS = frozenset(f.name for f in fields(Config))
_OPTIONS = frozenset(Config.option_names())


def refusal_text(exc: BaseException, config: Config | None = None) -> str:
    """The core's refusal of a configuration value, worded for the command line. The core's
    texts name the setting (they are also what `Config` users of the programmatic entry
    see); the user typed an option, so the option is named instead."""
    text = str(exc)
    named, count = _SETTING_NAME.subn(lambda match: option_flag(match.group(1)), text)
    if count:
        return named
    refused = config.refused_option if isinstance(config, ReadTrackingConfig) else None
    return f"argument {refused}: {text}" if refused is not None else text


def run_server(serve_call: Callable[[], None], config: Config | None = None) -> int:
    """Runs `serve_call` and turns its failures into the command's messages and exit status;
    `config` is the configuration it serves, for naming a refused option."""
    from velmor.server import AppImportError, LoopUnavailable

    try:
        serve_call()
    except AppImportError as exc:
        if exc.__cause__ is not None:
            # An error inside the application's own code: where it happened matters.
            traceback.print_exception(exc.__cause__, file=sys.stderr)
        print(f"velmor: error: {exc}", file=sys.stderr)
        return 1
    except LoopUnavailable as exc:
        print(f"velmor: error: {exc}", file=sys.stderr)
        return 2
    except (ValueError, OverflowError) as exc:
        # Configuration values the server refuses (OverflowError: a value too large for a
        # 32-bit setting).
        print(f"velmor: error: {refusal_text(exc, config)}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    return 0
