"""Answers with the text of the file named by VELMOR_E2E_RELOAD_FILE as it was when this
module was (re-)imported, so a test can tell whether a restart imported it again. /hold
sends its head and a first chunk, then waits until the client disconnects."""

import os

with open(os.environ["VELMOR_E2E_RELOAD_FILE"], "rb") as f:
    LOADED = f.read()


async def app(scope, receive, send):
    await receive()
    await send({"type": "http.response.start", "status": 200, "headers": []})
    if scope["path"] != "/hold":
        await send({"type": "http.response.body", "body": LOADED})
        return
    await send({"type": "http.response.body", "body": LOADED, "more_body": True})
    while (await receive())["type"] != "http.disconnect":
        pass
