"""Which threads the server runs, and what they may touch.

Network threads never touch Python objects: the server runs with Python's debug allocator,
which aborts the process when memory of Python objects is allocated or freed by a thread
that does not hold the interpreter lock. Under load, references that native code drops on
network threads (request bodies, payloads, exceptions, callables) must all be released on
the loop thread instead.

And the process runs no hidden thread pool: under load it has exactly its network threads,
the blocking pool and the interpreter's main thread.
"""

import os
import shutil
import subprocess
import time
from collections import Counter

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


BLOCKING_THREADS = 2


def thread_names(pid: int) -> dict[int, str]:
    names = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names[int(tid)] = f.read().strip()
        except FileNotFoundError:
            pass  # the thread ended between the listing and the read
    return names


def test_under_load_the_process_runs_only_its_own_threads(server_factory, tmp_path):
    network_threads = 3
    server = server_factory("apps.basic:app", "--no-access-log",
                            "--runtime-threads", str(network_threads))
    pid = server.serving_pid
    script = tmp_path / "post.lua"
    script.write_text(POST_SCRIPT)
    seen: dict[int, str] = {}
    # Keep-alive GETs, bodies that make requests wait for the application, and connections
    # that come and go (the accept loop's and the idle connections' waits).
    loads = ([], ["-s", str(script)], ["-H", "Connection: close"])
    for extra in loads:
        wrk = subprocess.Popen(["wrk", "-t2", "-c32", "-d2s", *extra, server.url + "/"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        while wrk.poll() is None:
            seen.update(thread_names(pid))
            time.sleep(0.05)
        out = wrk.stdout.read()
        assert "requests in" in out, out
        assert "Non-2xx" not in out, out
    expected = Counter({f"velmor-net-{i}": 1 for i in range(network_threads)})
    expected["velmor-blocking"] = BLOCKING_THREADS
    ours = Counter(name for name in seen.values() if name.startswith("velmor-"))
    others = {tid: name for tid, name in seen.items() if not name.startswith("velmor-")}
    assert ours == expected, seen
    assert list(others) == [pid], seen  # the interpreter's main thread, the asyncio loop
    assert server.stop() == 0
