"""WebSocket routes of FastAPI and Starlette, each telling what it saw through GET /seen
(a JSON list of [route, event, value], emptied by each read), so that the tests read it back
from any server; each entry is also reported on standard error (key "seen").

    /json        FastAPI route: accepts with the subprotocol "chat.v2" when the client offers
                 it, answers each JSON message with {"got": message, "n": count}; the message
                 {"close": code, "reason": text} makes it close with that code and reason
    /endpoint    Starlette WebSocketEndpoint with JSON encoding, echoing {"echo": message}
    /deny        a denial response: 403 with a body, through the denial-response extension
    /refuse      closes before accepting (the server answers 403)
    /raises      raises before deciding (the server answers 500)
    /burst?n=N   accepts, sends N numbered texts without reading, then returns
    /stubborn    accepts, then sleeps for an hour, deaf to the client
"""

import asyncio

from fastapi import FastAPI, WebSocket, WebSocketDisconnect
from starlette.endpoints import WebSocketEndpoint
from starlette.responses import PlainTextResponse
from starlette.routing import WebSocketRoute

from apps import report

app = FastAPI()
SEEN: list = []


def note(*entry) -> None:
    SEEN.append(list(entry))
    report("seen", list(entry))


@app.get("/seen")
async def seen():
    taken = list(SEEN)
    SEEN.clear()
    return taken


@app.websocket("/json")
async def json_route(websocket: WebSocket):
    offered = websocket.scope.get("subprotocols", [])
    await websocket.accept(subprotocol="chat.v2" if "chat.v2" in offered else None)
    note("json", "subprotocols", offered)
    count = 0
    try:
        while True:
            message = await websocket.receive_json()
            count += 1
            if isinstance(message, dict) and "close" in message:
                await websocket.close(code=message["close"], reason=message.get("reason", ""))
                note("json", "closed", message["close"])
                return
            await websocket.send_json({"got": message, "n": count})
    except WebSocketDisconnect as gone:
        note("json", "disconnect", [gone.code, gone.reason])


class Endpoint(WebSocketEndpoint):
    encoding = "json"

    async def on_receive(self, websocket, data):
        await websocket.send_json({"echo": data})

    async def on_disconnect(self, websocket, close_code):
        note("endpoint", "disconnect", close_code)


app.router.routes.append(WebSocketRoute("/endpoint", Endpoint))


@app.websocket("/deny")
async def deny(websocket: WebSocket):
    await websocket.send_denial_response(PlainTextResponse("not for you\n", status_code=403))


@app.websocket("/refuse")
async def refuse(websocket: WebSocket):
    await websocket.close()


@app.websocket("/raises")
async def raises(websocket: WebSocket):
    raise RuntimeError("the route failed before deciding")


@app.websocket("/burst")
async def burst(websocket: WebSocket):
    await websocket.accept()
    for n in range(int(websocket.query_params.get("n", "100"))):
        await websocket.send_text(str(n))


@app.websocket("/stubborn")
async def stubborn(websocket: WebSocket):
    await websocket.accept()
    await asyncio.sleep(3600)
