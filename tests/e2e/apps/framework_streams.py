"""Streams whose client leaves, and streams that fail on their own (see test_app_errors.py),
in Starlette, FastAPI and plain ASGI. Each record of the "velmor.error" logger, DEBUG
included, is reported as ("logged", (level, message)) in place of being printed.

Routes of `starlette_app`, `fastapi_app` and `plain_app`:
  /until-gone     streams a dot every 50 ms until the client is gone (the frameworks raise
                  their ClientDisconnect while handling send()'s OSError; `plain_app` keeps
                  the OSError and raises its own exception from it after handling it)
  /fails-midway   streams one piece, then raises ViewError
"""

import asyncio
import logging

from fastapi import FastAPI
from fastapi.responses import StreamingResponse as FastAPIStreamingResponse
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import StreamingResponse
from starlette.routing import Route

from apps import report


class _Levels(logging.Handler):
    def emit(self, record: logging.LogRecord) -> None:
        report("logged", (record.levelname, record.getMessage()))


_logger = logging.getLogger("velmor.error")
_logger.addHandler(_Levels())
_logger.setLevel(logging.DEBUG)


class ViewError(Exception):
    pass


async def dots(request: Request):
    while not await request.is_disconnected():
        yield b"."
        await asyncio.sleep(0.05)


async def piece_then_fail():
    yield b"piece"
    await asyncio.sleep(0.05)
    raise ViewError("failed while streaming")


async def until_gone(request: Request):
    return StreamingResponse(dots(request), media_type="text/plain")


async def fails_midway(request: Request):
    return StreamingResponse(piece_then_fail(), media_type="text/plain")


starlette_app = Starlette(routes=[Route("/until-gone", until_gone), Route("/fails-midway", fails_midway)])

fastapi_app = FastAPI()


@fastapi_app.get("/until-gone")
async def fastapi_until_gone(request: Request):
    return FastAPIStreamingResponse(dots(request), media_type="text/plain")


@fastapi_app.get("/fails-midway")
async def fastapi_fails_midway():
    return FastAPIStreamingResponse(piece_then_fail(), media_type="text/plain")


class Gone(Exception):
    pass


async def plain_app(scope, receive, send):
    await send({"type": "http.response.start", "status": 200, "headers": []})
    if scope["path"] == "/fails-midway":
        await send({"type": "http.response.body", "body": b"piece", "more_body": True})
        await asyncio.sleep(0.05)
        raise ViewError("failed while streaming")
    try:
        while True:
            await send({"type": "http.response.body", "body": b".", "more_body": True})
            await asyncio.sleep(0.05)
    except OSError as error:
        departure = error
    raise Gone("the client left") from departure  # a cause, and no context
