"""A real browser: headless Chromium loads the chat page of examples/ws_chat.py, which
connects back over WebSocket (offering permessage-deflate, as browsers do), and chats with a
Python client in the same room. The page's log is read through the DevTools protocol."""

from __future__ import annotations

import asyncio
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import httpx
import pytest
from websockets.asyncio.client import connect

from conftest import ROOT
from ws_peer import ws_server, ws_url  # noqa: F401 (fixture)

CHROMIUM = shutil.which("chromium")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="chromium is not installed")
DEVTOOLS_RE = re.compile(r"DevTools listening on (ws://\S+)")


class Browser:
    def __init__(self, url: str):
        self.profile = tempfile.TemporaryDirectory(ignore_cleanup_errors=True)
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--remote-debugging-port=0", f"--user-data-dir={self.profile.name}", url],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            start_new_session=True)  # its helper processes go into its group
        for line in self.proc.stderr:
            if match := DEVTOOLS_RE.search(line):
                self.devtools = match.group(1)
                break
        else:
            raise AssertionError("chromium did not start its DevTools endpoint")

    async def page_text(self, element_id: str) -> str:
        port = self.devtools.split("/")[2]
        pages = [p for p in httpx.get(f"http://{port}/json/list").json() if p["type"] == "page"]
        async with connect(pages[0]["webSocketDebuggerUrl"], max_size=None) as cdp:
            await cdp.send(json.dumps({"id": 1, "method": "Runtime.evaluate", "params": {
                "expression": f"document.getElementById({element_id!r}).innerText",
                "returnByValue": True}}))
            while True:
                answer = json.loads(await cdp.recv())
                if answer.get("id") == 1:
                    return answer["result"]["result"].get("value") or ""

    async def wait_text(self, element_id: str, wanted: str, timeout=15.0) -> str:
        deadline = time.monotonic() + timeout
        while True:
            text = await self.page_text(element_id)
            if wanted in text or time.monotonic() > deadline:
                return text
            await asyncio.sleep(0.1)

    def close(self):
        # The helper processes outlive a killed main process for a moment and still write
        # into the profile: end the whole group and wait for it before removing the profile.
        os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        deadline = time.monotonic() + 10
        while group_runs(self.proc.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.profile.cleanup()


def group_runs(pgid: int) -> bool:
    """Whether a process of the group is still running (not yet a zombie)."""
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            state, _, group = stat.read_text().rsplit(")", 1)[1].split()[:3]
        except OSError:
            continue  # ended meanwhile
        if int(group) == pgid and state != "Z":
            return True
    return False


def test_browser_chats_with_a_python_client(ws_server):
    server = ws_server("examples.ws_chat:app", cwd=ROOT)

    async def body():
        async with connect(ws_url(server, "/ws?name=py")) as py:
            assert await py.recv() == "* py joined"
            browser = Browser(f"{server.url}/?name=browser&say=hello|zwei ✓")
            try:
                got = [await asyncio.wait_for(py.recv(), 20) for _ in range(3)]
                assert got == ["* browser joined", "browser: hello", "browser: zwei ✓"]
                line = "hi browser, " + "long " * 20000
                await py.send(line)
                assert await py.recv() == "py: " + line  # the room echoes to its sender too
                log = await browser.wait_text("log", "py: hi browser")
                assert "py: hi browser, long long" in log and "browser: zwei ✓" in log
                assert (await browser.page_text("status")) == "connected as browser"
            finally:
                browser.close()
            # The browser's going away ends its session: the room announces it.
            assert await asyncio.wait_for(py.recv(), 10) == "* browser left"

    asyncio.run(asyncio.wait_for(body(), 60))
