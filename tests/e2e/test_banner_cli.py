"""The start-up banner's exact bytes and the command line."""

from __future__ import annotations

import os
import re
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from velmor import Config, _lib

HERE = Path(__file__).resolve().parent
PRODUCT = "velmor v1.2.0 \u2022 HTTP/2 cleartext ASGI\n"
HTTP1_NOTE = "HTTP/1 compatibility is enabled; disable with --no-http1\n"
INDENT = " " * 13


def banner_config(bind: list[str], flags: list[bool] | None = None, **settings) -> Config:
    config = Config(**settings)
    config.bind = bind
    config._bind_fd_is_unix = flags if flags is not None else [False] * len(bind)
    return config


BANNERS = [
    ("four kinds", dict(bind=["127.0.0.1:8000", "[::1]:8000", "unix:/tmp/v.sock", "fd://3"],
                        flags=[False, False, False, True]),
     PRODUCT + "Listening on http://127.0.0.1:8000\n" + INDENT + "http://[::1]:8000\n"
     + INDENT + "unix:/tmp/v.sock\n" + INDENT + "fd://3\n" + HTTP1_NOTE + "\n"),
    ("unbracketed IPv6 and port 0", dict(bind=["::1:8000", "[::]:0"]),
     PRODUCT + "Listening on http://[::1]:8000\n" + INDENT + "http://[::]:0\n" + HTTP1_NOTE + "\n"),
    ("host name, fd with sign", dict(bind=["localhost:80", "fd://+7"]),
     PRODUCT + "Listening on http://localhost:80\n" + INDENT + "fd://7\n" + HTTP1_NOTE + "\n"),
    ("http1 off", dict(bind=["unix:rel/sock"], http1=False),
     PRODUCT + "Listening on unix:rel/sock\n\n"),
    ("no binds", dict(bind=[]), PRODUCT + HTTP1_NOTE + "\n"),
    ("no binds, http1 off", dict(bind=[], http1=False), PRODUCT + "\n"),
]


@pytest.mark.parametrize("settings,expected", [b[1:] for b in BANNERS], ids=[b[0] for b in BANNERS])
def test_banner_bytes_without_colour(capfdbinary, settings, expected):
    # Standard error is captured (not a terminal) and the suite runs with NO_COLOR.
    assert _lib.emit_banner(banner_config(**settings)) is None
    out = capfdbinary.readouterr()
    assert out.err == expected.encode()
    assert out.out == b""


def emit_banner_in_subprocess(env_changes: dict[str, str | None]) -> bytes:
    env = dict(os.environ)
    for name in ("NO_COLOR", "FORCE_COLOR", "CLICOLOR_FORCE", "CLICOLOR"):
        env.pop(name, None)
    for name, value in env_changes.items():
        env[name] = value
    code = ("from velmor import Config, _lib\n"
            "c = Config(bind=['127.0.0.1:8000', 'unix:/s'], _bind_fd_is_unix=[False, False])\n"
            "_lib.emit_banner(c)\n")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stderr


def test_banner_escape_codes_when_colour_is_forced():
    bold, reset = "\x1b[1m", "\x1b[0m"
    expected = ("\x1b[36;1mvelmor" + reset + " v1.2.0 \u2022 HTTP/2 cleartext ASGI\n"
                + bold + "Listening on " + reset + "http://127.0.0.1:8000\n"
                + bold + INDENT + reset + "unix:/s\n" + HTTP1_NOTE + "\n")
    assert emit_banner_in_subprocess({"FORCE_COLOR": "1"}) == expected.encode()


def test_banner_is_plain_when_stderr_is_not_a_terminal():
    plain = PRODUCT + "Listening on http://127.0.0.1:8000\n" + INDENT + "unix:/s\n" + HTTP1_NOTE + "\n"
    assert emit_banner_in_subprocess({}) == plain.encode()
    assert emit_banner_in_subprocess({"FORCE_COLOR": "1", "NO_COLOR": "1"}) == plain.encode()


# ---- the command line -------------------------------------------------------------------

def cli(*args: str, module: bool = False, timeout: float = 30,
        path: Path | None = None) -> subprocess.CompletedProcess:
    """Runs the command; `path` goes before everything else on the module search path."""
    script = Path(sys.executable).with_name("velmor")
    cmd = [sys.executable, "-m", "velmor", *args] if module else [str(script), *args]
    search = os.pathsep.join(str(p) for p in (path, HERE) if p is not None)
    env = dict(os.environ, PYTHONPATH=search, NO_COLOR="1")
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=str(HERE), env=env)


def option_blocks(help_text: str) -> dict[str, str]:
    """Each option's help entry (whitespace folded), keyed by its first flag."""
    blocks: dict[str, str] = {}
    current = None
    for line in help_text.splitlines():
        match = re.match(r"^  (-[-\w]+)", line)
        if match:
            current = match.group(1)
            blocks[current] = ""
        elif not line.startswith("   "):
            current = None
        if current is not None:
            blocks[current] += " " + line
    return {flag: " ".join(text.split()) for flag, text in blocks.items()}


@pytest.mark.parametrize("module", [False, True], ids=["script", "python -m"])
def test_help_documents_every_option_with_its_default(module):
    done = cli("--help", module=module)
    assert done.returncode == 0
    blocks = option_blocks(done.stdout)
    expected_flags = {"--host", "--port", "--uds", "--fd", "--loop"}
    expected_flags |= {"--response-header" if n == "response_headers" else "--" + n.replace("_", "-")
                       for n in Config.option_names()}
    assert expected_flags <= set(blocks)
    for flag in expected_flags:
        assert "(default:" in blocks[flag] or "; default:" in blocks[flag], blocks[flag]
    spot_checks = {
        "--host": "default: 127.0.0.1", "--port": "default: 8000",
        "--timeout-handshake": "default: 10.0", "--limit-request-line": "default: 8192",
        "--http1": "default: on", "--proxy-protocol": "default: off",
        "--forwarded-allow-ips": "default: 127.0.0.1,::1", "--max-requests": "default: 0",
        "--runtime-threads": f"default: {Config().runtime_threads}",
    }
    for flag, text in spot_checks.items():
        assert text in blocks[flag], blocks[flag]


def test_version():
    done = cli("--version")
    assert (done.returncode, done.stdout) == (0, "velmor 1.2.0\n")


USAGE_LINE = "usage: velmor module:app [options]  (--help lists every option)"
# A refused command line prints one usage line and the error, with the closest option when
# an unknown one looks like a typo.
USAGE_ERRORS = [
    ("unknown option", ["apps.basic:app", "--no-such-option"],
     "unrecognized arguments: --no-such-option"),
    ("typo with a value", ["apps.basic:app", "--prot", "80"],
     "unrecognized arguments: --prot 80 (did you mean --port?)"),
    ("missing dash", ["apps.basic:app", "--timeout-keepalive", "5"],
     "unrecognized arguments: --timeout-keepalive 5 (did you mean --timeout-keep-alive?)"),
    ("negated boolean", ["apps.basic:app", "--no-acess-log"],
     "unrecognized arguments: --no-acess-log (did you mean --no-access-log?)"),
    ("typo with =value", ["apps.basic:app", "--hots=0.0.0.0"],
     "unrecognized arguments: --hots=0.0.0.0 (did you mean --host?)"),
    ("nothing close", ["apps.basic:app", "--zzzzzz"], "unrecognized arguments: --zzzzzz"),
    # A prefix of an option is not that option: it would be taken silently for it.
    ("prefix of an option", ["apps.basic:app", "--max-request-body", "10"],
     "unrecognized arguments: --max-request-body 10 (did you mean --max-request-body-size?)"),
    ("prefix of a boolean", ["apps.basic:app", "--no-access"],
     "unrecognized arguments: --no-access (did you mean --no-access-log?)"),
    ("no application", ["--port", "0"], "the following arguments are required: app"),
    ("bad choice", ["apps.basic:app", "--loop", "uvlop"],
     "argument --loop: invalid choice: 'uvlop' (choose from 'auto', 'asyncio', 'uvloop')"),
]


@pytest.mark.parametrize("args,message", [u[1:] for u in USAGE_ERRORS], ids=[u[0] for u in USAGE_ERRORS])
def test_usage_error_is_one_usage_line_and_the_error(args, message):
    done = cli(*args)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [USAGE_LINE, "velmor: error: " + message], done.stderr


BAD_APPS = [
    ("no such module", "nosuchmodule_xyz:app", "velmor: error: cannot import module 'nosuchmodule_xyz'"),
    ("no such attribute", "apps.basic:nope", "velmor: error: module 'apps.basic' has no attribute 'nope'"),
    ("no colon", "apps.basic", "velmor: error: application must be given as 'module:attribute'"),
]


@pytest.mark.parametrize("app,prefix", [b[1:] for b in BAD_APPS], ids=[b[0] for b in BAD_APPS])
def test_unimportable_app_is_one_clear_line(app, prefix):
    done = cli(app, "--port", "0")
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(prefix), done.stderr


# The server's refusals name the option as typed: the setting's name in the text becomes the
# option, and a text that names none is prefixed with the option refused.
BAD_VALUES = [
    ("CIDR prefix", ["--forwarded-allow-ips", "10.0.0.0/33"],
     "velmor: error: argument --forwarded-allow-ips: invalid trusted proxy CIDR prefix: 10.0.0.0/33"),
    ("NaN timeout", ["--timeout-keep-alive", "nan"],
     "velmor: error: --timeout-keep-alive must be a finite non-negative number"),
    ("deadline of 2^64 s", ["--timeout-graceful-shutdown", "2e19"],
     "velmor: error: --timeout-graceful-shutdown must be below 2^64 seconds"),
    ("no worker threads", ["--runtime-threads", "0"], "velmor: error: --runtime-threads must be between 1 and 1024"),
    ("frame size", ["--h2-max-inbound-frame-size", "100"],
     "velmor: error: --h2-max-inbound-frame-size must be between 16384 and 16777215"),
    # A server that announced no streams would fail every HTTP/2 request without a word.
    ("no HTTP/2 streams", ["--max-concurrent-streams", "0"],
     "velmor: error: --max-concurrent-streams must be at least 1"),
    ("32-bit setting too large", ["--max-concurrent-streams", "4294967296"],
     "velmor: error: argument --max-concurrent-streams: value does not fit an unsigned 32-bit integer"),
    ("upper-case header name", ["--response-header", "X-A: b"],
     'velmor: error: argument --response-header: invalid response header name: "X-A"'),
    ("second header bad", ["--response-header", "x-a: b", "--response-header", "x-b"],
     "velmor: error: argument --response-header: invalid response header \"x-b\": expected 'name: value'"),
    ("negative limit", ["--limit-concurrency", "-1"],
     "velmor: error: argument --limit-concurrency: must be an integer from 0 to 18446744073709551615"),
    ("limit of 2^64", ["--max-requests", str(2**64)],
     "velmor: error: argument --max-requests: must be an integer from 0 to 18446744073709551615"),
    ("port above 65535", ["--port", "70000"], "velmor: error: argument --port: must be an integer from 0 to 65535"),
    ("negative port", ["--port", "-1"], "velmor: error: argument --port: must be an integer from 0 to 65535"),
    ("negative fd", ["--fd", "-3"], "velmor: error: argument --fd: must be an integer from 0 to 2147483647"),
    ("port not a number", ["--port", "x"], "velmor: error: argument --port: invalid integer: 'x'"),
]


@pytest.mark.parametrize("args,message", [b[1:] for b in BAD_VALUES], ids=[b[0] for b in BAD_VALUES])
def test_refused_value_is_a_clear_error_and_exit_2(args, message):
    done = cli("apps.basic:app", *(["--port", "0"] if "--port" not in args else []), *args)
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == message, done.stderr
    assert "Traceback" not in done.stderr


def test_loop_uvloop_that_cannot_import_is_one_error_line(tmp_path):
    # An environment where uvloop cannot be imported, whether it is installed or not.
    (tmp_path / "uvloop.py").write_text(
        "raise ModuleNotFoundError(\"No module named 'uvloop'\", name='uvloop')\n")
    done = cli("apps.basic:app", "--port", "0", "--loop", "uvloop", path=tmp_path)
    assert done.returncode == 2
    assert done.stderr == ("velmor: error: --loop uvloop: uvloop cannot be imported (No module "
                           "named 'uvloop'); install it with 'pip install uvloop'\n")


# Options velmor does not have, that users of other servers reach for: one line each, with
# what to do instead.
ABSENT_OPTIONS = [
    (["--reload"], "velmor: error: velmor has no --reload (no file watching): send SIGHUP"),
    (["--workers", "4"], "velmor: error: velmor has no --workers (one process, several network "
                         "threads): run more processes under a process manager"),
    (["--workers=4"], "velmor: error: velmor has no --workers"),
]


@pytest.mark.parametrize("args,prefix", ABSENT_OPTIONS, ids=[a[0][0] for a in ABSENT_OPTIONS])
def test_absent_option_says_what_to_use_instead(args, prefix):
    done = cli("apps.basic:app", "--port", "0", *args)
    assert done.returncode == 2
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(prefix), done.stderr


def test_listening_error_names_the_address(tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        done = cli("apps.basic:app", "--port", str(port))
        assert done.returncode == 1
        assert done.stderr == f"velmor: error: cannot listen on 127.0.0.1:{port}: Address already in use\n"
        # Also when the busy one comes after a listener that opened (which is then closed,
        # its socket file removed).
        opened = tmp_path / "first.sock"
        done = cli("apps.basic:app", "--uds", str(opened), "--uds", str(tmp_path / "no" / "dir.sock"))
        assert done.returncode == 1
        assert done.stderr == (f"velmor: error: cannot listen on {tmp_path / 'no' / 'dir.sock'}: "
                               "No such file or directory\n")
        assert not opened.exists()
    done = cli("apps.basic:app", "--fd", "987")  # not open in the server process
    assert (done.returncode, done.stderr) == (1, "velmor: error: cannot listen on fd 987: Bad file descriptor\n")


def test_port_0_banner_shows_the_chosen_port(server_factory, tmp_path):
    server = server_factory("apps.basic:app", "--port", "0", "--uds", str(tmp_path / "s.sock"))
    assert server.port != 0
    banner = server.lines[:server.lines.index("") + 1]
    assert banner[0] == PRODUCT.rstrip("\n")
    assert banner[1] == f"Listening on http://127.0.0.1:{server.port}"
    assert banner[2] == INDENT + f"unix:{tmp_path / 's.sock'}"
    assert banner[3:] == [HTTP1_NOTE.rstrip("\n"), ""]
    with server.connect() as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert sock.recv(100).startswith(b"HTTP/1.1 200 ")
    assert server.stop() == 0


def test_banner_ignores_write_errors():
    read_end, write_end = os.pipe()
    os.close(read_end)  # every write to standard error fails with EPIPE
    try:
        code = ("from velmor import Config, _lib\n"
                "print(_lib.emit_banner(Config(bind=['127.0.0.1:1'], _bind_fd_is_unix=[False])))\n")
        done = subprocess.run([sys.executable, "-c", code], stderr=write_end, stdout=subprocess.PIPE,
                              timeout=30)
    finally:
        os.close(write_end)
    assert (done.returncode, done.stdout) == (0, b"None\n")


def test_uds_of_a_live_server_is_not_taken_over_but_a_stale_one_is(server_factory, tmp_path):
    path = tmp_path / "live.sock"
    first = server_factory("apps.basic:app", "--uds", str(path))
    second = subprocess.run([sys.executable, "-m", "velmor", "apps.basic:app", "--uds", str(path)],
                            capture_output=True, text=True, timeout=20, cwd=str(HERE))
    assert second.returncode == 1
    assert "cannot listen" in second.stderr and "in use" in second.stderr
    with socket.socket(socket.AF_UNIX) as client:
        client.connect(str(path))
        client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert client.recv(100).startswith(b"HTTP/1.1 200 ")
    first.kill()

    stale = tmp_path / "stale.sock"
    leftover = socket.socket(socket.AF_UNIX)
    leftover.bind(str(stale))
    leftover.close()  # the file stays, nobody listens
    third = server_factory("apps.basic:app", "--uds", str(stale))
    with socket.socket(socket.AF_UNIX) as client:
        client.connect(str(stale))
        client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert client.recv(100).startswith(b"HTTP/1.1 200 ")
    third.stop()
