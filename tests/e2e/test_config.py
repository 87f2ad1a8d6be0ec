"""The module's face and the configuration it reads: every refusal and its exact text.

`emit_banner` reads and validates the configuration exactly like `serve_fds` and prints
nothing when it refuses it, so the configuration cases run through it.
"""

from __future__ import annotations

import inspect
import math
from dataclasses import fields

import pytest

from velmor import Config, _lib

# The keys in the order the server reads them.
KEY_ORDER = [
    "max_request_body_size", "bind", "_bind_fd_is_unix", "access_log", "root_path", "http1",
    "limit_request_head_size", "limit_request_line", "limit_request_fields",
    "limit_request_field_size", "max_concurrent_streams", "h2_max_header_list_size",
    "h2_max_header_block_size", "h2_max_inbound_frame_size", "timeout_graceful_shutdown",
    "timeout_keep_alive", "timeout_request_header", "timeout_request_body_idle",
    "limit_concurrency", "limit_connections", "max_requests", "runtime_threads",
    "websocket_max_message_size", "websocket_per_message_deflate", "websocket_ping_interval",
    "websocket_ping_timeout", "proxy_headers", "forwarded_allow_ips", "proxy_protocol",
    "timeout_handshake", "response_headers", "server_header", "date_header",
]


def make_config(**settings) -> Config:
    config = Config()
    for name, value in settings.items():
        setattr(config, name, value)
    if "bind" in settings and "_bind_fd_is_unix" not in settings:
        config._bind_fd_is_unix = [False] * len(settings["bind"])
    return config


def test_module_has_exactly_the_two_functions_with_signatures():
    assert sorted(n for n in dir(_lib) if not n.startswith("__")) == ["emit_banner", "serve_fds"]
    assert list(inspect.signature(_lib.serve_fds).parameters) == [
        "app", "fds", "config", "shutdown_trigger", "retire_trigger"]
    assert list(inspect.signature(_lib.emit_banner).parameters) == ["config"]
    assert _lib.__doc__ == ""


def test_the_installed_typing_stub_matches_the_module():
    # Installed beside the module (type checkers read it instead), with the same functions
    # and parameters.
    import ast
    from pathlib import Path

    stub = Path(_lib.__file__).with_name("_lib.pyi")
    tree = ast.parse(stub.read_text())
    stubbed = {node.name: [arg.arg for arg in node.args.args]
               for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert stubbed == {name: list(inspect.signature(getattr(_lib, name)).parameters)
                       for name in ("emit_banner", "serve_fds")}
    assert stub.with_name("py.typed").exists()


def test_config_dataclass_has_every_key():
    assert sorted(f.name for f in fields(Config)) == sorted(KEY_ORDER)


def test_arguments_are_bound_by_position_or_keyword(capfd):
    _lib.emit_banner(config=make_config(bind=[]))
    assert capfd.readouterr().err.startswith("velmor v")
    with pytest.raises(TypeError):
        _lib.emit_banner()
    with pytest.raises(TypeError):
        _lib.emit_banner(make_config(), make_config())
    with pytest.raises(TypeError):
        _lib.emit_banner(make_config(), config=make_config())
    with pytest.raises(TypeError):
        _lib.emit_banner(conf=make_config())
    assert capfd.readouterr().err == ""


BIND = "invalid {} bind target {}: {}"
PEER = "invalid trusted proxy entry: {}"
CIDR = "invalid trusted proxy CIDR prefix: {}"
DURATION = "{} must be a finite non-negative number"
FRAME = "h2_max_inbound_frame_size must be between 16384 and 16777215"
THREADS = "runtime_threads must be between 1 and 1024"
STREAMS = "max_concurrent_streams must be at least 1"

VALUE_ERRORS = [
    ("bind lists of unequal length", dict(bind=["unix:"], _bind_fd_is_unix=[]),
     "bind metadata length does not match configured listeners"),
    ("empty unix path", dict(bind=["unix:"]), BIND.format("unix", '"unix:"', "path must not be empty")),
    ("upper-case UNIX is a TCP text", dict(bind=["UNIX:/x"]), BIND.format("TCP", '"UNIX:/x"', "invalid port")),
    ("negative fd", dict(bind=["fd://-1"]), BIND.format("fd", '"fd://-1"', "must be non-negative")),
    ("fd without number", dict(bind=["fd://"]), BIND.format("fd", '"fd://"', "invalid value")),
    ("fd with a blank", dict(bind=["fd:// 3"]), BIND.format("fd", '"fd:// 3"', "invalid value")),
    ("fd beyond 64 bits", dict(bind=["fd://9223372036854775808"]),
     BIND.format("fd", '"fd://9223372036854775808"', "invalid value")),
    ("bracketed host without port", dict(bind=["[::1]"]), BIND.format("TCP", '"[::1]"', "expected host:port")),
    ("empty bracketed host", dict(bind=["[]:80"]), BIND.format("TCP", '"[]:80"', "host must not be empty")),
    ("empty host", dict(bind=[":8000"]), BIND.format("TCP", '":8000"', "host must not be empty")),
    ("port 65536", dict(bind=["localhost:65536"]), BIND.format("TCP", '"localhost:65536"', "invalid port")),
    ("empty port", dict(bind=["localhost:"]), BIND.format("TCP", '"localhost:"', "invalid port")),
    ("second bind entry bad", dict(bind=["127.0.0.1:80", "x"]), BIND.format("TCP", '"x"', "expected host:port")),
    ("star after a blank", dict(forwarded_allow_ips=[" *"]), PEER.format(" *")),
    ("prefix 33", dict(forwarded_allow_ips=["10.0.0.0/33"]), CIDR.format("10.0.0.0/33")),
    ("IPv6 prefix 129", dict(forwarded_allow_ips=["::/129"]), CIDR.format("::/129")),
    ("prefix 256", dict(forwarded_allow_ips=["10.0.0.0/256"]), PEER.format("10.0.0.0/256")),
    ("empty prefix", dict(forwarded_allow_ips=["10.0.0.0/"]), PEER.format("10.0.0.0/")),
    ("negative prefix", dict(forwarded_allow_ips=["10.0.0.0/-8"]), PEER.format("10.0.0.0/-8")),
    ("leading zero octet", dict(forwarded_allow_ips=["010.0.0.1"]), PEER.format("010.0.0.1")),
    ("bracketed IPv6", dict(forwarded_allow_ips=["[::1]"]), PEER.format("[::1]")),
    ("zone index", dict(forwarded_allow_ips=["fe80::1%eth0"]), PEER.format("fe80::1%eth0")),
    ("address with port", dict(forwarded_allow_ips=["127.0.0.1:80"]), PEER.format("127.0.0.1:80")),
    ("NaN duration", dict(timeout_handshake=math.nan), DURATION.format("timeout_handshake")),
    ("negative duration", dict(timeout_handshake=-1), DURATION.format("timeout_handshake")),
    ("infinite optional duration", dict(timeout_keep_alive=math.inf), DURATION.format("timeout_keep_alive")),
    ("NaN optional duration", dict(websocket_ping_timeout=math.nan), DURATION.format("websocket_ping_timeout")),
    ("tiny negative duration", dict(timeout_graceful_shutdown=-5e-324),
     DURATION.format("timeout_graceful_shutdown")),
    ("duration of 2^64 s", dict(timeout_graceful_shutdown=2.0**64),
     "timeout_graceful_shutdown must be below 2^64 seconds"),
    ("optional duration of 2^70 s", dict(timeout_request_body_idle=2.0**70),
     "timeout_request_body_idle must be below 2^64 seconds"),
    ("upper-case proxy mode", dict(proxy_protocol="V1"), 'invalid proxy_protocol mode: "V1"'),
    ("empty proxy mode", dict(proxy_protocol=""), 'invalid proxy_protocol mode: ""'),
    ("proxy mode with line feed", dict(proxy_protocol="off\n"), 'invalid proxy_protocol mode: "off\\n"'),
    ("upper-case header name", dict(response_headers=["X-Frame-Options: DENY"]),
     'invalid response header name: "X-Frame-Options"'),
    ("header without colon", dict(response_headers=["x-a"]),
     "invalid response header \"x-a\": expected 'name: value'"),
    ("header with empty name", dict(response_headers=[": v"]), 'invalid response header name: ""'),
    ("header value with control byte", dict(response_headers=["x-a: b\x01"]),
     'invalid response header value for "x-a"'),
    ("no HTTP/2 streams", dict(max_concurrent_streams=0), STREAMS),
    ("frame size 0", dict(h2_max_inbound_frame_size=0), FRAME),
    ("frame size 16383", dict(h2_max_inbound_frame_size=16383), FRAME),
    ("frame size 2^24", dict(h2_max_inbound_frame_size=16777216), FRAME),
    ("runtime_threads 0", dict(runtime_threads=0), THREADS),
    ("runtime_threads absurd", dict(runtime_threads=10**6), THREADS),
    ("limit_concurrency 2^61", dict(limit_concurrency=2**61),
     "limit_concurrency must be at most 2305843009213693951"),
]


@pytest.mark.parametrize("settings,message", [c[1:] for c in VALUE_ERRORS],
                         ids=[c[0] for c in VALUE_ERRORS])
def test_refused_values_raise_the_exact_value_error_and_print_nothing(capfd, settings, message):
    with pytest.raises(ValueError) as info:
        _lib.emit_banner(make_config(**settings))
    assert type(info.value) is ValueError
    assert str(info.value) == message
    assert capfd.readouterr().err == ""


def _raising_iterable():
    yield "127.0.0.1"
    raise KeyError("from the iterable")


CONVERSION_ERRORS = [
    ("size as text", dict(max_request_body_size="10"), TypeError),
    ("negative size", dict(max_request_body_size=-1), OverflowError),
    ("size of 2^64", dict(limit_connections=2**64), OverflowError),
    ("streams of 2^32", dict(max_concurrent_streams=2**32), OverflowError),
    ("header list of 2^32", dict(h2_max_header_list_size=2**32), OverflowError),
    ("runtime_threads None", dict(runtime_threads=None), TypeError),
    ("runtime_threads float", dict(runtime_threads=2.0), TypeError),
    ("bool given as int", dict(access_log=1), TypeError),
    ("duration None", dict(timeout_keep_alive=None), TypeError),
    ("duration as text", dict(timeout_handshake="1"), TypeError),
    ("bind as one str", dict(bind="127.0.0.1:80", _bind_fd_is_unix=[False]), TypeError),
    ("bind item not str", dict(bind=[80]), TypeError),
    ("fd flag not bool", dict(bind=["fd://3"], _bind_fd_is_unix=[1]), TypeError),
    ("trusted item not str", dict(forwarded_allow_ips=[1]), TypeError),
    ("iterable raises", dict(forwarded_allow_ips=_raising_iterable()), KeyError),
    ("root_path with a lone surrogate", dict(root_path="\ud800"), UnicodeEncodeError),
    ("response_headers as one str", dict(response_headers="x-a: b"), TypeError),
]


@pytest.mark.parametrize("settings,exc_type", [c[1:] for c in CONVERSION_ERRORS],
                         ids=[c[0] for c in CONVERSION_ERRORS])
def test_conversion_errors_pass_through_unchanged(capfd, settings, exc_type):
    with pytest.raises(exc_type) as info:
        _lib.emit_banner(make_config(**settings))
    assert type(info.value) is exc_type
    assert capfd.readouterr().err == ""


ACCEPTED = [
    dict(bind=["fd://+3", "fd://-0", "[::1]:8000", "::1", "a:b:80", "localhost:0", "unix:rel/sock"],
         _bind_fd_is_unix=[True, False, True, False, False, False, False]),
    dict(forwarded_allow_ips="*"),
    dict(forwarded_allow_ips=["Unix", "UNIX", "10.1.2.3/8", "10.0.0.0/08", "::/0", "::ffff:10.0.0.1"]),
    dict(timeout_keep_alive=0, timeout_request_header=-0.0, timeout_request_body_idle=1e-12),
    dict(timeout_graceful_shutdown=2.0**64 - 2048, timeout_handshake=0),
    dict(max_concurrent_streams=1, h2_max_inbound_frame_size=16384),
    dict(h2_max_inbound_frame_size=16777215),
    dict(runtime_threads=1),
    dict(runtime_threads=1024),
    dict(limit_concurrency=2**61 - 1, max_requests=2**64 - 1, max_request_body_size=0),
    dict(response_headers=["x-a:  b: c  ", "x-a: again", "x-e:", "x-u: caf\u00e9\tbar"]),
    dict(proxy_protocol="v2", h2_max_header_list_size=None, h2_max_header_block_size=None),
]


@pytest.mark.parametrize("settings", ACCEPTED)
def test_edge_values_that_are_accepted(capfd, settings):
    assert _lib.emit_banner(make_config(**settings)) is None
    assert capfd.readouterr().err.startswith("velmor v")


class Recorder:
    """A configuration object that logs every attribute the server looks up."""

    def __init__(self, config: Config):
        object.__setattr__(self, "_config", config)
        object.__setattr__(self, "read", [])

    def __getattr__(self, name):
        self.read.append(name)
        return getattr(self._config, name)


def test_keys_are_read_in_order_and_nothing_after_the_first_failure(capfd):
    complete = Recorder(make_config(bind=["127.0.0.1:80"]))
    _lib.emit_banner(complete)
    assert complete.read == KEY_ORDER
    failing = Recorder(make_config(proxy_protocol="v3"))
    with pytest.raises(ValueError):
        _lib.emit_banner(failing)
    assert failing.read == KEY_ORDER[:KEY_ORDER.index("proxy_protocol") + 1]


def test_missing_attribute_raises_attribute_error():
    class Partial:
        pass

    partial = Partial()
    for name in KEY_ORDER[:3]:
        setattr(partial, name, getattr(make_config(), name))
    with pytest.raises(AttributeError):
        _lib.emit_banner(partial)


FIRST_WINS = [
    ("conversion before bind", dict(max_request_body_size="x", bind=["unix:"]), TypeError, None),
    ("bind before runtime_threads", dict(bind=["unix:"], runtime_threads=0), ValueError,
     BIND.format("unix", '"unix:"', "path must not be empty")),
    ("streams before the header list", dict(max_concurrent_streams=0, h2_max_header_list_size=-1),
     ValueError, STREAMS),
    ("frame size before durations", dict(h2_max_inbound_frame_size=0, timeout_keep_alive=-1),
     ValueError, FRAME),
    ("limit_concurrency before runtime_threads", dict(limit_concurrency=2**62, runtime_threads=0),
     ValueError, "limit_concurrency must be at most 2305843009213693951"),
    ("runtime_threads before trusted peers", dict(runtime_threads=0, forwarded_allow_ips=["x"]),
     ValueError, THREADS),
    ("trusted peers before proxy mode", dict(forwarded_allow_ips=["x"], proxy_protocol="x"),
     ValueError, PEER.format("x")),
    ("proxy mode before handshake timeout", dict(proxy_protocol="x", timeout_handshake=math.nan),
     ValueError, 'invalid proxy_protocol mode: "x"'),
    ("handshake timeout before headers", dict(timeout_handshake=math.nan, response_headers=["A: b"]),
     ValueError, DURATION.format("timeout_handshake")),
    ("first bad header entry", dict(response_headers=["a", "B: c"]), ValueError,
     "invalid response header \"a\": expected 'name: value'"),
]


@pytest.mark.parametrize("settings,exc_type,message", [c[1:] for c in FIRST_WINS],
                         ids=[c[0] for c in FIRST_WINS])
def test_the_first_failing_key_wins(capfd, settings, exc_type, message):
    with pytest.raises(exc_type) as info:
        _lib.emit_banner(make_config(**settings))
    if message is not None:
        assert str(info.value) == message
    assert capfd.readouterr().err == ""
