"""Applications that fail in each way the server must log (see test_app_errors.py).

Routes of `app`:
  /raise-before       raises before sending anything
  /raise-streaming    starts a streamed response, sends one chunk, raises
  /raise-after        completes the response, then raises
  /raise-cyclic       raises an exception whose chain of contexts is a cycle
  /bad-header         sends a start whose header value holds CR LF (send() raises)
  /status-str         sends a start whose status is a str (send() raises)
  /return-early       returns without sending anything
  /start-twice        sends two starts and returns (the server refuses the second)
  /refused-then-raise sends a body before any start, then sends again: the second send
                      raises because the server ended the request, and the application
                      lets that propagate
  /ok                 a plain 200
`not_callable` is not an application at all.

With VELMOR_TEST_LOGGING=basic the module configures logging itself, as applications do.
"""

import asyncio
import logging
import os

if os.environ.get("VELMOR_TEST_LOGGING") == "basic":
    logging.basicConfig(format="CONFIGURED %(levelname)s %(name)s %(message)s")

START = {"type": "http.response.start", "status": 200}


class ViewError(Exception):
    pass


async def app(scope, receive, send):
    path = scope["path"]
    if path == "/raise-before":
        raise ViewError("failed before the response")
    if path == "/raise-streaming":
        await send(START)
        await send({"type": "http.response.body", "body": b"part", "more_body": True})
        raise ViewError("failed while streaming")
    if path == "/raise-cyclic":
        try:
            raise ViewError("the other end of the cycle")
        except ViewError as caught:
            other = caught
        error = ViewError("failed with a cycle of contexts")
        other.__context__ = error
        error.__context__ = other
        raise error
    if path == "/raise-after":
        await send(START)
        await send({"type": "http.response.body", "body": b"done"})
        raise ViewError("failed after the response")
    if path == "/bad-header":
        await send({**START, "headers": [(b"x-a", b"a\r\nx-b: b")]})
    if path == "/status-str":
        await send({**START, "status": "200"})
    if path == "/return-early":
        return
    if path == "/start-twice":
        await send(START)
        await send(START)
        return
    if path == "/refused-then-raise":
        await send({"type": "http.response.body", "body": b"too early"})
        for _ in range(100):  # until the server has ended the request
            await asyncio.sleep(0.02)
            await send({"type": "http.response.body", "body": b"again"})
        return
    await send(START)
    await send({"type": "http.response.body", "body": b"ok"})


not_callable = 42
