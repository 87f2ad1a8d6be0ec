"""Small applications the end-to-end tests serve.

An application tells the test what it saw with `report(key, value)`: one line on standard
error, read back by `ServerProcess.report(key)` as the same Python value (repr/literal_eval,
so bytes, tuples and dict order survive).
"""

import sys


def report(key: str, value) -> None:
    sys.stderr.write(f"@@{key} {value!r}\n")
    sys.stderr.flush()


async def read_body(receive) -> bytes:
    body = b""
    while True:
        event = await receive()
        if event["type"] != "http.request":
            return body
        body += event.get("body", b"")
        if not event.get("more_body"):
            return body


async def respond(send, status=200, body=b"", headers=()):
    await send({"type": "http.response.start", "status": status, "headers": list(headers)})
    await send({"type": "http.response.body", "body": body})


HELD_BYTES = 64 * 1024


class Held:
    """Stands for what a handler keeps in its frame while it runs (a parsed form, a buffer):
    the churn tests count the live ones, and a leak of them shows in the RSS too."""

    def __init__(self):
        self.buffer = bytearray(HELD_BYTES)
