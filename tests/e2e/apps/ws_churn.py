"""A WebSocket application for churn tests: each session holds a 64 KiB object (tracked in
`app.live`) and ends the way the client's first message asks.

    "echo"    echoes until the client leaves (by a close frame or by dropping the connection)
    "close"   the application closes with 4000
    "return"  the application returns (the server closes with 1000)
"""

import weakref

from apps import Held


class ChurnApp:
    def __init__(self):
        self.live: weakref.WeakSet[Held] = weakref.WeakSet()
        self.started = 0
        self.finished = 0

    async def __call__(self, scope, receive, send):
        if scope["type"] != "websocket":
            return
        self.started += 1
        held = Held()
        self.live.add(held)
        try:
            assert (await receive())["type"] == "websocket.connect"
            await send({"type": "websocket.accept"})
            while True:
                message = await receive()
                if message["type"] == "websocket.disconnect":
                    return
                held.last = message.get("text")
                if message.get("text") == "close":
                    await send({"type": "websocket.close", "code": 4000})
                    return
                if message.get("text") == "return":
                    return
                await send({"type": "websocket.send", "text": message.get("text"),
                            "bytes": message.get("bytes")})
        finally:
            self.finished += 1


app = ChurnApp()
