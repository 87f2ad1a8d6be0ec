"""What the server keeps of request heads while their applications run.

WS any path     report the scope's "subprotocols" (None without the key), accept with the
                first of them, and wait for the disconnect
"""

from apps import report


async def app(scope, receive, send):
    if scope["type"] == "websocket":
        await receive()
        offered = scope.get("subprotocols")
        report("subprotocols", offered)
        await send({"type": "websocket.accept", "subprotocol": offered[0] if offered else None})
        while (await receive())["type"] != "websocket.disconnect":
            pass
