"""The `velmor` command line: `velmor module:app [options]`."""

from __future__ import annotations

import argparse
import difflib
import os
import sys
import typing
from dataclasses import fields
from typing import Optional, Sequence

from velmor import __version__
from velmor.command import option_flag
from velmor.config import CONFIG_DOCS, Config

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000


def _bounded_int(low: int, high: int):
    """An argparse type for integers in low..high, so that an out-of-range value is refused
    with the option's name instead of failing later (or, for a port, being wrapped by the
    resolver: 70000 would silently become 4464)."""
    def convert(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid integer: {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be an integer from {low} to {high}")
        return value
    return convert


_port = _bounded_int(0, 65535)
_count = _bounded_int(0, 2**64 - 1)
_descriptor = _bounded_int(0, 2**31 - 1)


def _comma_list(text: str) -> list[str]:
    return [item.strip() for item in text.split(",") if item.strip()]


# Options other servers have and velmor has not, with what to do instead.
_ABSENT_OPTIONS = {
    "--reload": "velmor has no --reload (no file watching): send SIGHUP to the velmor process "
                "to serve the changed code (kill -HUP PID)",
    "--workers": "velmor has no --workers (one process, several network threads): run more "
                 "processes under a process manager, or raise --runtime-threads",
}


class _Parser(argparse.ArgumentParser):
    """Refuses a command line with one usage line and the error (with the closest option
    when an unknown one looks like a typo): the whole option list, dozens of lines, would
    push the one line that matters off the screen."""

    def error(self, message: str):
        self.exit(2, f"{self.format_usage().rstrip()}  (--help lists every option)\n"
                     f"{self.prog}: error: {message}\n")

    def parse_args(self, args=None, namespace=None):
        parsed, extras = self.parse_known_args(args, namespace)
        for extra in extras:
            absent = _ABSENT_OPTIONS.get(extra.partition("=")[0])
            if absent is not None:
                self.exit(2, f"{self.prog}: error: {absent}\n")
        if extras:
            self.error(f"unrecognized arguments: {' '.join(extras)}{self._suggestion(extras)}")
        return parsed

    def _suggestion(self, extras: list[str]) -> str:
        known = [flag for flag in self._option_string_actions if flag.startswith("--")]
        for extra in extras:
            if extra.startswith("--"):
                match = difflib.get_close_matches(extra.partition("=")[0], known, n=1)
                if match:
                    return f" (did you mean {match[0]}?)"
        return ""


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="velmor",
        usage="%(prog)s module:app [options]",
        description="Serve an ASGI application over HTTP/1.1, HTTP/2 and WebSocket. "
                    "SIGHUP reloads: a fresh server process imports the application anew and "
                    "the previous one drains.",
        # An abbreviation would silently take a mistyped option as another one.
        allow_abbrev=False,
    )
    parser.add_argument("app", help="the application, as module:attribute (e.g. main:app)")
    listen = parser.add_argument_group("listeners")
    listen.add_argument("--host", help=f"TCP host to bind (default: {DEFAULT_HOST})")
    listen.add_argument("--port", type=_port, help=f"TCP port to bind; 0 picks a free port (default: {DEFAULT_PORT})")
    listen.add_argument("--uds", metavar="PATH", action="append", default=[], help="Unix socket path to bind (repeatable; default: none)")
    listen.add_argument("--fd", metavar="N", type=_descriptor, action="append", default=[], help="serve an inherited listening socket descriptor (repeatable; default: none)")
    parser.add_argument("--loop", choices=["auto", "asyncio", "uvloop"], default="auto",
                        help="event loop: uvloop when installed with 'auto' (default: auto)")
    parser.add_argument("--version", action="version", version=f"velmor {__version__}")

    settings = parser.add_argument_group("server settings")
    defaults = Config()
    hints = typing.get_type_hints(Config)
    for f in fields(Config):
        if f.name.startswith("_") or f.name == "bind":
            continue
        default = getattr(defaults, f.name)
        doc = CONFIG_DOCS[f.name]
        kind = hints[f.name]
        if f.name == "forwarded_allow_ips":
            settings.add_argument(option_flag(f.name), dest=f.name, type=_comma_list, metavar="LIST",
                                  help=f"{doc} (default: {','.join(default)})")
        elif f.name == "response_headers":
            settings.add_argument(option_flag(f.name), dest=f.name, action="append", metavar="'NAME: VALUE'",
                                  help=f"{doc} (default: none)")
        elif kind is bool:
            settings.add_argument(option_flag(f.name), dest=f.name, action=argparse.BooleanOptionalAction,
                                  default=None, help=f"{doc} (default: {'on' if default else 'off'})")
        elif kind is float:
            settings.add_argument(option_flag(f.name), dest=f.name, type=float, metavar="SECONDS",
                                  help=f"{doc} (default: {default})")
        elif kind in (int, Optional[int]):
            settings.add_argument(option_flag(f.name), dest=f.name, type=_count, metavar="N",
                                  help=f"{doc} (default: {0 if default is None else default})")
        elif f.name == "proxy_protocol":
            settings.add_argument(option_flag(f.name), dest=f.name, choices=["off", "v1", "v2"],
                                  help=f"{doc} (default: {default})")
        else:
            settings.add_argument(option_flag(f.name), dest=f.name, help=f"{doc} (default: {default!r})")
    return parser


def config_from_args(args: argparse.Namespace) -> Config:
    overrides = {}
    for name in Config.option_names():
        value = getattr(args, name, None)
        if value is not None:
            overrides[name] = value
    return Config(**overrides)


def _listen(what: str, opener):
    try:
        return opener()
    except OSError as exc:
        raise OSError(f"{what}: {exc.strerror or exc}") from exc


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    config = config_from_args(args)

    # Imported late so that `--help` and `--version` work without the native module.
    from velmor.server import LoopUnavailable, loop_factory
    from velmor.sockets import adopt_fd, bind_entry, open_tcp, open_unix
    from velmor.supervisor import supervise

    # The server process would find out only after the sockets are open.
    try:
        loop_factory(args.loop)
    except LoopUnavailable as exc:
        print(f"velmor: error: --loop {args.loop}: {exc}", file=sys.stderr)
        return 2

    # Like `python -m`, resolve the application from the current directory first (the
    # server process starts in the same directory and does the same).
    if os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())

    listeners = []
    try:
        tcp_wanted = args.host is not None or args.port is not None or not (args.uds or args.fd)
        if tcp_wanted:
            host = args.host or DEFAULT_HOST
            port = DEFAULT_PORT if args.port is None else args.port
            listeners.append(_listen(bind_entry(host, port), lambda: open_tcp(host, port)))
        for path in args.uds:
            listeners.append(_listen(path, lambda: open_unix(path)))
        for fd in args.fd:
            listeners.append(_listen(f"fd {fd}", lambda: adopt_fd(fd)))
    except OSError as exc:
        print(f"velmor: error: cannot listen on {exc}", file=sys.stderr)
        for listener in listeners:
            if not listener.from_fd:
                listener.sock.close()
                if listener.is_unix:
                    os.unlink(listener.entry.removeprefix("unix:"))
        return 1

    try:
        return supervise(args.app, config, listeners, loop=args.loop)
    except KeyboardInterrupt:
        return 130
    finally:
        for listener in listeners:
            if not listener.from_fd:
                listener.sock.close()
        for path in args.uds:
            try:
                os.unlink(path)
            except OSError:
                pass


if __name__ == "__main__":
    sys.exit(main())
