"""WebSocket over HTTP/2 beside plain requests on the same connection.

HTTP /count    the number of messages /flood has sent so far
HTTP other     200 "plain"
WS /flood      accept, then send 64 KiB messages as fast as send() returns
WS /bad-after  accept, then send an event not allowed after the accept
WS /conn-headers  accept with HTTP/1.1 connection-specific headers and "x-kept", then echo
WS other       as apps.ws_probe
"""

from apps import respond, ws_probe

FLOOD_MESSAGE = 65_536
sent = 0


async def app(scope, receive, send):
    global sent
    if scope["type"] == "http":
        body = str(sent).encode() if scope["path"] == "/count" else b"plain"
        await respond(send, body=body)
        return
    if scope["path"] == "/conn-headers":
        await receive()
        await send({"type": "websocket.accept", "headers": [
            (b"connection", b"keep-alive"), (b"keep-alive", b"timeout=5"),
            (b"transfer-encoding", b"chunked"), (b"content-length", b"0"),
            (b"upgrade", b"websocket"), (b"x-kept", b"yes")]})
        await ws_probe.echo_until_disconnect(receive, send)
        return
    if scope["type"] != "websocket" or scope["path"] not in ("/flood", "/bad-after"):
        await ws_probe.app(scope, receive, send)
        return
    await receive()
    await send({"type": "websocket.accept"})
    if scope["path"] == "/bad-after":
        await send({"type": "websocket.http.response.start", "status": 200, "headers": []})
        return
    chunk = b"f" * FLOOD_MESSAGE
    while True:
        await send({"type": "websocket.send", "bytes": chunk})
        sent += 1
