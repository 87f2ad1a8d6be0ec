"""Answers with the header fields its scope holds, in order: an HTTP request as a JSON body,
a WebSocket session as one text message after its accept (then it closes). Names and values
are decoded as latin-1."""

import json


def fields(scope) -> bytes:
    return json.dumps([[n.decode("latin-1"), v.decode("latin-1")]
                       for n, v in scope["headers"]]).encode()


async def app(scope, receive, send):
    if scope["type"] == "http":
        while (await receive()).get("more_body"):
            pass
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"application/json")]})
        await send({"type": "http.response.body", "body": fields(scope)})
    elif scope["type"] == "websocket":
        await receive()
        await send({"type": "websocket.accept"})
        await send({"type": "websocket.send", "text": fields(scope).decode()})
        await send({"type": "websocket.close"})
