"""Routes for the HTTP/2 serving tests (test_h2_serving.py).

  /echo              the request body back (200), or b"hello" without one
  /scope             the scope's http_version, scheme, method and client as JSON
  /stream?n=N        N chunks of b"chunk-<i>;" as a streamed body
  /trailers          b"body" then a trailer x-checksum: abc (declared in the start)
  /raise             raises before the response
  /raise-streaming   starts a streamed response, sends one chunk, raises
  /wait-disconnect   reads the body, reports "waiting", then waits for http.disconnect and
                     reports it as "disconnect"; then tries to send and reports the
                     exception's type as "send-after"
  /slow?ms=N         reports "slow" (N) once it has read the body, answers b"slow done"
                     after N ms
  /pathsend?path=P   the file P with http.response.pathsend
"""

import asyncio
import json
from urllib.parse import parse_qs

from apps import read_body, report, respond


def query(scope) -> dict:
    return {k: v[0] for k, v in parse_qs(scope["query_string"].decode()).items()}


async def app(scope, receive, send):
    path = scope["path"]
    q = query(scope)
    if path == "/scope":
        await read_body(receive)
        body = json.dumps({"http_version": scope["http_version"], "scheme": scope["scheme"],
                           "method": scope["method"], "client": scope["client"]}).encode()
        await respond(send, body=body, headers=[(b"content-type", b"application/json")])
    elif path == "/stream":
        await read_body(receive)
        await send({"type": "http.response.start", "status": 200, "headers": []})
        for i in range(int(q.get("n", "3"))):
            await send({"type": "http.response.body", "body": b"chunk-%d;" % i, "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    elif path == "/trailers":
        await read_body(receive)
        await send({"type": "http.response.start", "status": 200, "headers": [], "trailers": True})
        await send({"type": "http.response.body", "body": b"body"})
        await send({"type": "http.response.trailers", "headers": [(b"x-checksum", b"abc")]})
    elif path == "/raise":
        raise RuntimeError("failed before the response")
    elif path == "/raise-streaming":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"part", "more_body": True})
        raise RuntimeError("failed while streaming")
    elif path == "/wait-disconnect":
        await read_body(receive)
        report("waiting", True)
        event = await receive()
        report("disconnect", event["type"])
        try:
            await send({"type": "http.response.start", "status": 200, "headers": []})
            await send({"type": "http.response.body", "body": b"late"})
            report("send-after", "no error")
        except Exception as exc:  # the type is what the test checks
            report("send-after", type(exc).__name__)
    elif path == "/slow":
        await read_body(receive)
        report("slow", int(q.get("ms", "500")))
        await asyncio.sleep(int(q.get("ms", "500")) / 1000)
        await respond(send, body=b"slow done")
    elif path == "/pathsend":
        await read_body(receive)
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.pathsend", "path": q["path"]})
    else:
        body = await read_body(receive)
        await respond(send, body=body or b"hello", headers=[(b"content-type", b"text/plain")])
