"""A WebSocket chat room in Starlette: `velmor examples.ws_chat:app`, then open
http://localhost:8000/ in two browser tabs.

    GET /          the chat page (plain HTML and JavaScript, served by the app itself)
    WS  /ws        the room: every text message a member sends reaches every member,
                   as "<name>: <text>"; joins and leaves are announced
    WS  /echo      a plain echo: text comes back as text, bytes as bytes

The page takes `?name=...` for the member's name and `?say=a|b` for lines it sends as soon
as it is connected (handy for trying it from a script or a headless browser).
"""

from starlette.applications import Starlette
from starlette.responses import HTMLResponse
from starlette.routing import Route, WebSocketRoute
from starlette.websockets import WebSocket, WebSocketDisconnect

PAGE = """<!doctype html>
<html>
<head><meta charset="utf-8"><title>velmor chat</title></head>
<body>
<h1>velmor chat</h1>
<p id="status">connecting</p>
<form id="form"><input id="text" autocomplete="off" autofocus> <button>send</button></form>
<ul id="log"></ul>
<script>
const params = new URLSearchParams(location.search);
const name = params.get("name") || "guest" + Math.floor(Math.random() * 1000);
const scheme = location.protocol === "https:" ? "wss" : "ws";
const socket = new WebSocket(`${scheme}://${location.host}/ws?name=${encodeURIComponent(name)}`);
const status = document.getElementById("status");
const log = document.getElementById("log");
socket.onopen = () => {
  status.textContent = "connected as " + name;
  for (const line of (params.get("say") || "").split("|").filter(Boolean)) socket.send(line);
};
socket.onmessage = (event) => {
  const item = document.createElement("li");
  item.textContent = event.data;
  log.appendChild(item);
};
socket.onclose = (event) => { status.textContent = "closed " + event.code; };
document.getElementById("form").onsubmit = (event) => {
  event.preventDefault();
  const input = document.getElementById("text");
  if (input.value) socket.send(input.value);
  input.value = "";
};
</script>
</body>
</html>
"""


class Room:
    def __init__(self):
        self.members: set[WebSocket] = set()

    async def broadcast(self, line: str) -> None:
        for member in list(self.members):
            try:
                await member.send_text(line)
            except Exception:  # a member that left mid-broadcast; its own handler cleans up
                self.members.discard(member)


room = Room()


async def page(request):
    return HTMLResponse(PAGE)


async def chat(websocket: WebSocket):
    name = websocket.query_params.get("name", "guest")[:32]
    await websocket.accept()
    room.members.add(websocket)
    await room.broadcast(f"* {name} joined")
    try:
        while True:
            text = await websocket.receive_text()
            await room.broadcast(f"{name}: {text}")
    except WebSocketDisconnect:
        pass
    finally:
        room.members.discard(websocket)
    await room.broadcast(f"* {name} left")


async def echo(websocket: WebSocket):
    await websocket.accept()
    try:
        while True:
            message = await websocket.receive()
            if message["type"] == "websocket.disconnect":
                return
            if message.get("text") is not None:
                await websocket.send_text(message["text"])
            else:
                await websocket.send_bytes(message["bytes"])
    except WebSocketDisconnect:
        pass


app = Starlette(routes=[
    Route("/", page),
    WebSocketRoute("/ws", chat),
    WebSocketRoute("/echo", echo),
])
