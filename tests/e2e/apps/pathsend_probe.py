"""Answers with http.response.pathsend of the file named by its query string.

  path=P       the file (any text, sent as it is)
  cl=N         a declared content-length
  t=name:value a trailer, sent after the file (the start then declares trailers)
  nostart=1    send the pathsend without a start first
"""

from urllib.parse import parse_qs

from apps import read_body


async def app(scope, receive, send):
    await read_body(receive)
    query = {k: v[0] for k, v in parse_qs(scope["query_string"].decode(), keep_blank_values=True).items()}
    headers = [(b"content-type", b"application/octet-stream")]
    if "cl" in query:
        headers.append((b"content-length", query["cl"].encode()))
    trailer = query.get("t")
    if "nostart" in query:
        await send({"type": "http.response.pathsend", "path": query["path"]})
        return
    await send({"type": "http.response.start", "status": 200, "headers": headers,
                "trailers": trailer is not None})
    await send({"type": "http.response.pathsend", "path": query["path"]})
    if trailer is not None:
        name, value = trailer.split(":", 1)
        await send({"type": "http.response.trailers", "headers": [(name.encode(), value.encode())]})
