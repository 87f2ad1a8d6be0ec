"""Starlette on velmor: `velmor examples.starlette_app:app`.

    curl localhost:8000/                     JSON
    curl -N localhost:8000/ticks             a stream from an async generator
    curl -N localhost:8000/ticks-sync        the same from a plain (threaded) generator
    curl -I localhost:8000/source            a file (sent with http.response.pathsend)
    curl localhost:8000/static/echo.py       static files, with ETag and 304 answers
    curl -N localhost:8000/until-gone        streams until the client disconnects
"""

import asyncio
import sys
import time
from pathlib import Path

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import FileResponse, JSONResponse, StreamingResponse
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

HERE = Path(__file__).resolve().parent


def _ticks(request: Request) -> tuple[int, float]:
    return int(request.query_params.get("n", 5)), float(request.query_params.get("delay", 0.2))


async def home(request: Request):
    return JSONResponse({"hello": "world", "path": request.url.path})


async def ticks(request: Request):
    count, delay = _ticks(request)

    async def produce():
        for n in range(count):
            if n:
                await asyncio.sleep(delay)
            yield f"tick {n}\n".encode()

    return StreamingResponse(produce(), media_type="text/plain")


async def ticks_sync(request: Request):
    count, delay = _ticks(request)

    def produce():  # Starlette runs a plain generator in its thread pool
        for n in range(count):
            if n:
                time.sleep(delay)
            yield f"tick {n}\n".encode()

    return StreamingResponse(produce(), media_type="text/plain")


async def source(request: Request):
    return FileResponse(HERE / "starlette_app.py", media_type="text/x-python")


async def until_gone(request: Request):
    async def produce():
        sent = 0
        try:
            while not await request.is_disconnected():
                yield b"."
                sent += 1
                await asyncio.sleep(0.05)
        finally:
            # The client's departure shows either here or as the failure of the next piece's
            # send, whichever comes first; the stream ends the same way in both.
            print(f"until-gone: the client went away after {sent} pieces", file=sys.stderr,
                  flush=True)

    return StreamingResponse(produce(), media_type="text/plain")


app = Starlette(routes=[
    Route("/", home),
    Route("/ticks", ticks),
    Route("/ticks-sync", ticks_sync),
    Route("/source", source, methods=["GET", "HEAD"]),
    Route("/until-gone", until_gone),
    Mount("/static", StaticFiles(directory=HERE)),
])
