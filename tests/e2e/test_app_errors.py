"""Application failures are logged, once per request, on the "velmor.error" logger with the
exception's type, message and traceback; and the client gets what the application had sent
before it failed."""

import subprocess
import sys

import h11
import httpx
import pytest

from conftest import APP_ERROR_PREFIX, app_error_records
from wire import Oracle, request, wait_closed

TB = "Traceback (most recent call last):"

# path, status the client gets (None: the connection ends mid-response), the record's last
# line, whether it carries a traceback of the application's code.
FAILURES = [
    ("/raise-before", 500, "apps.failing.ViewError: failed before the response", True),
    ("/raise-streaming", None, "apps.failing.ViewError: failed while streaming", True),
    ("/raise-after", 200, "apps.failing.ViewError: failed after the response", True),
    # The server looks through the chain for its own error: a cycle ends the look.
    ("/raise-cyclic", 500, "apps.failing.ViewError: failed with a cycle of contexts", True),
    ("/bad-header", 500, "RuntimeError: response header values contain invalid bytes", True),
    ("/status-str", 500, "TypeError: 'str' object cannot be interpreted as an integer", True),
    ("/return-early", 500, "RuntimeError: ASGI app returned before starting the response", False),
    ("/start-twice", None, "RuntimeError: http.response.start received more than once", False),
    ("/refused-then-raise", 500, "RuntimeError: http.response.body received before response start", False),
]


def one_request(server, path: str):
    """The response, or None when the connection ended before a complete one."""
    with server.connect() as sock:
        sock.sendall(request("GET", path))
        try:
            return Oracle(sock).read_response_or_close()
        except h11.RemoteProtocolError:
            return None


def records_by_request(server) -> dict[str, list[list[str]]]:
    found: dict[str, list[list[str]]] = {}
    for record in server.app_errors():
        found.setdefault(record[0].rsplit(" ", 1)[-1], []).append(record)
    return found


def test_each_failure_is_logged_once_with_its_traceback(server_factory):
    server = server_factory("apps.failing:app")
    for path, status, _, _ in FAILURES:
        response = one_request(server, path)
        assert (response.status if response else None) == status, path
    assert one_request(server, "/ok").status == 200
    # Stopping flushes whatever is still on its way to the log.
    assert server.stop() == 0
    records = records_by_request(server)
    assert sorted(records) == sorted(path for path, *_ in FAILURES), server.lines
    for path, _, last_line, traceback in FAILURES:
        [record] = records[path]  # exactly one per request
        assert record[0] == f"{APP_ERROR_PREFIX}Exception in the application for GET {path}" or \
            record[0] == f"{APP_ERROR_PREFIX}Invalid response from the application for GET {path}"
        assert record[-1] == last_line
        if traceback:
            assert record[1] == TB
            assert any('apps/failing.py", line' in line for line in record), record
        else:
            assert TB not in record


def test_an_object_that_is_not_an_application_is_logged_per_request(server_factory):
    server = server_factory("apps.failing:not_callable")
    for _ in range(2):
        assert one_request(server, "/x").status == 500
    assert server.stop() == 0
    # The call fails in the server, not in Python code: no traceback, the type and message.
    assert server.app_errors() == [[f"{APP_ERROR_PREFIX}Exception in the application for GET /x",
                                     "TypeError: 'int' object is not callable"]] * 2


def test_configured_logging_takes_the_record_instead(server_factory):
    server = server_factory("apps.failing:app", env={"VELMOR_TEST_LOGGING": "basic"})
    assert one_request(server, "/raise-before").status == 500
    assert server.stop() == 0
    # The application's handler prints it, with the traceback; the default one stays quiet.
    [record] = server.app_errors()
    assert record[0] == "CONFIGURED ERROR velmor.error Exception in the application for GET /raise-before"
    assert record[1] == TB and record[-1] == "apps.failing.ViewError: failed before the response"
    assert not any(line.startswith(APP_ERROR_PREFIX) for line in server.lines)


def test_control_bytes_of_the_target_are_escaped_in_the_record(server_factory):
    server = server_factory("apps.failing:app")
    with server.connect() as sock:
        sock.sendall(b"GET /raise-before?\xc2\x9b31m\"x HTTP/1.1\r\nHost: x\r\n\r\n")
        assert Oracle(sock).read_response().status == 500
    assert server.stop() == 0
    [record] = server.app_errors()
    assert record[0].endswith("for GET /raise-before?\\xc2\\x9b31m\\x22x")


def test_bytes_sent_before_a_failure_reach_the_client_and_the_log_counts_them(server_factory):
    server = server_factory("apps.failing:app", "--access-log")
    with server.connect() as sock:
        sock.sendall(request("GET", "/raise-streaming"))
        data, _ = wait_closed(sock, 5)
    # The head and the chunk sent before the failure; no last chunk, so the client knows
    # the response is cut short.
    assert data.startswith(b"HTTP/1.1 200 OK\r\n")
    head, _, body = data.partition(b"\r\n\r\n")
    assert b"transfer-encoding: chunked" in head.lower()
    assert body == b"4\r\npart\r\n"
    line = server.wait_for(lambda l: '"GET /raise-streaming HTTP/1.1" 200' in l)
    assert line.endswith(" tx=4b"), line


def client(server, protocol: str) -> httpx.Client:
    return httpx.Client(base_url=server.url, http1=protocol == "HTTP/1.1",
                        http2=protocol == "HTTP/2", timeout=5)


@pytest.mark.parametrize("protocol", ["HTTP/1.1", "HTTP/2"])
@pytest.mark.parametrize("app", ["starlette_app", "fastapi_app", "plain_app"])
def test_a_stream_its_client_left_is_no_failure_even_when_wrapped(server_factory, app, protocol):
    # Frameworks raise their own exception while handling the OSError of send() (its
    # context), or from it (its cause); either way the failure is the client's leaving.
    server = server_factory(f"apps.framework_streams:{app}", "--no-access-log")
    with client(server, protocol) as leaving:
        with leaving.stream("GET", "/until-gone") as response:
            assert response.http_version == protocol
            assert next(response.iter_raw()).startswith(b".")
    assert server.report("logged") == ("DEBUG", "The client left before the response ended for GET /until-gone")
    # A failure of the application's own, mid-stream and with the client still there.
    with client(server, protocol) as staying, staying.stream("GET", "/fails-midway") as response:
        with pytest.raises(httpx.HTTPError):  # the response is cut short
            for _ in response.iter_raw():
                pass
    assert server.report("logged") == ("ERROR", "Exception in the application for GET /fails-midway")
    assert server.stop() == 0
    assert sum(line.startswith("@@logged ") for line in server.lines) == 2, server.lines


@pytest.mark.parametrize("source, last_line", [
    ("raise RuntimeError('broken at import')\n", "RuntimeError: broken at import"),
    ("def app(:\n", "SyntaxError: invalid syntax"),
    ("import nosuchmodule_for_velmor_tests\n", "ModuleNotFoundError: No module named 'nosuchmodule_for_velmor_tests'"),
], ids=["raises", "syntax error", "missing dependency"])
def test_import_error_at_start_up_prints_its_traceback(tmp_path, source, last_line):
    (tmp_path / "broken_app.py").write_text(source)
    done = subprocess.run([sys.executable, "-m", "velmor", "broken_app:app", "--port", "0"],
                          capture_output=True, text=True, timeout=30, cwd=str(tmp_path))
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[0] == TB, done.stderr
    assert any("broken_app.py" in line for line in lines), done.stderr
    assert last_line in lines, done.stderr
    assert lines[-1].startswith("velmor: error: cannot import module 'broken_app': "), done.stderr


HEAD = APP_ERROR_PREFIX + "Exception in the application for GET /"
FRAME = ['  File "app.py", line 3, in app', "    raise ValueError('x')"]


@pytest.mark.parametrize("lines, in_record", [
    ([HEAD, TB, *FRAME, "ValueError: x"], [True] * 5),
    ([HEAD, "RuntimeError: no traceback"], [True, True]),
    # A chained exception stays in the record.
    ([HEAD, TB, *FRAME, "KeyError: 'k'", "", "During handling of the above exception, another "
      "exception occurred:", "", TB, *FRAME, "ValueError: x"], [True] * 12),
    # What follows the record is not part of it: a loop error right after one still counts.
    ([HEAD, TB, *FRAME, "ValueError: x", "Task exception was never retrieved", TB, *FRAME, "ValueError: y"],
     [True] * 5 + [False] * 5),
    ([HEAD, "access line", TB, *FRAME, "ValueError: x"], [True, False, False, False, False, False]),
    ([TB, *FRAME, "ValueError: x"], [False] * 4),
], ids=["traceback", "no traceback", "chained", "loop error after", "interrupted", "no record"])
def test_records_of_application_failures_are_told_from_other_tracebacks(lines, in_record):
    # The suite's check for loop errors excuses exactly these lines.
    assert app_error_records(lines) == in_record
