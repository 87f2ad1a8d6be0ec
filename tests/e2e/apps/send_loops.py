"""Applications that send on without pause whatever send() does (see test_send_loops.py): they
catch the OSError of a send() that cannot deliver and send again at once, never awaiting
anything else.

HTTP:
  /      answers "ok"
  /spin  streams pieces (no declared length) in such a loop
WebSocket:
  /spin  accepts, then sends text messages in such a loop

A loop reports "<key>-refused" at its first refused send, and "<key>-looping" once it has made
200 refused sends (`count=refused`, the default) or 200 sends of any outcome (`count=all`:
over a HEAD, whose answer drops them for a while before they are refused). It ends after
`limit` seconds (default 30), or when it is cancelled. `key` and the rest come from the query
string.
"""

import time
from urllib.parse import parse_qs

from apps import report, respond

LOOPS = 200


async def spin(query: dict, send, message: dict) -> None:
    key = query.get("key", "spin")
    deadline = time.monotonic() + float(query.get("limit", 30))
    counts_all = query.get("count", "refused") == "all"
    sends = refused = 0
    while time.monotonic() < deadline:
        try:
            await send(message)
        except OSError:
            refused += 1
            if refused == 1:
                report(f"{key}-refused", True)
        sends += 1
        if (sends if counts_all else refused) == LOOPS:
            report(f"{key}-looping", True)


async def app(scope, receive, send):
    query = {k: v[-1] for k, v in parse_qs(scope["query_string"].decode()).items()}
    if scope["type"] == "websocket":
        await receive()
        await send({"type": "websocket.accept"})
        await spin(query, send, {"type": "websocket.send", "text": "tick"})
    elif scope["type"] == "http" and scope["path"] == "/spin":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await spin(query, send, {"type": "http.response.body", "body": b"tick" * 256,
                                 "more_body": True})
    elif scope["type"] == "http":
        await respond(send, body=b"ok")
