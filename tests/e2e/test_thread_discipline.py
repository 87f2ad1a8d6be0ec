"""Network threads never touch Python objects.

The server runs with Python's debug allocator, which aborts the process when memory of
Python objects is allocated or freed by a thread that does not hold the interpreter lock.
Under load, references that native code drops on network threads (request bodies,
payloads, exceptions, callables) must all be released on the loop thread instead.
"""

import shutil
import subprocess

import pytest

pytestmark = pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed")

POST_SCRIPT = """
wrk.method = "POST"
wrk.body = string.rep("x", 70000)
"""


def test_load_with_the_allocator_checking_the_interpreter_lock(server_factory, tmp_path):
    server = server_factory("apps.basic:app", "--no-access-log", env={"PYTHONMALLOC": "debug"})
    script = tmp_path / "post.lua"
    script.write_text(POST_SCRIPT)
    for extra in ([], ["-s", str(script)]):
        run = subprocess.run(["wrk", "-t2", "-c32", "-d2s", *extra, server.url + "/"],
                             capture_output=True, text=True, timeout=30)
        assert "requests in" in run.stdout, run.stdout + run.stderr
        assert "Socket errors" not in run.stdout, run.stdout
        assert "Non-2xx" not in run.stdout, run.stdout
    assert server.proc.poll() is None, server.lines[-20:]
    assert server.stop() == 0
    assert not any("Fatal Python error" in line for line in server.lines)
