"""Serves the files of a directory with http.response.pathsend: `velmor examples.files:app`
serves the examples directory itself,

    curl -O localhost:8000/hello.py

and `VELMOR_FILES_ROOT=/srv/www velmor examples.files:app` serves /srv/www instead.

The server sends each file itself (with sendfile on TCP). GET and HEAD only; names are
resolved inside the root, anything else is a 404.
"""

import mimetypes
import os
from pathlib import Path

ROOT = Path(os.environ.get("VELMOR_FILES_ROOT", Path(__file__).parent)).resolve()


async def respond(send, status, body=b""):
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"text/plain; charset=utf-8")]})
    await send({"type": "http.response.body", "body": body})


async def app(scope, receive, send):
    assert scope["type"] == "http"
    if scope["method"] not in ("GET", "HEAD"):
        return await respond(send, 405, b"method not allowed\n")
    path = (ROOT / scope["path"].lstrip("/")).resolve()
    if not path.is_relative_to(ROOT) or not path.is_file():
        return await respond(send, 404, b"not found\n")
    kind = mimetypes.guess_type(path.name)[0] or "application/octet-stream"
    await send({"type": "http.response.start", "status": 200, "headers": [
        (b"content-type", kind.encode()), (b"content-length", str(path.stat().st_size).encode())]})
    if "http.response.pathsend" in scope.get("extensions", {}):
        await send({"type": "http.response.pathsend", "path": str(path)})
    else:
        await send({"type": "http.response.body", "body": path.read_bytes()})
