"""WebSocket behaviours chosen by path, reporting what the application saw.

/echo          accept, echo every message until the disconnect
/accept        report the scope, accept with subprotocol "chat" and a header, echo once
/close-before  websocket.close before accepting
/deny          a streamed denial response: 403, "go " then "away"
/deny-full     a denial response in one body: 401, "no entry"
/deny-unfinished  a denial response's start (403), then the return without its body
/deny-short    a denial response (403) declaring content-length 20, then a body of 7 bytes
/raise-before  raise before deciding
/raise-after   accept, echo once, then raise
/text-before   send a text message before accepting
/disconnect    accept, report the disconnect event when it comes
/server-close  accept, take one message, then close with 4002 "bye"
/hold          accept, report "held", then report the disconnect event
/stubborn      accept, report "held", then ignore everything
/never         never decide
/accept-twice  accept, then send websocket.accept again, then wait (reports "cancelled")
/burst         accept, then send 100 messages without receiving, then return;
               ?n=N sends N, ?width=W pads each to W characters with "."
/ticker?KEY    accept, report "KEY" True after the first message, then send one every
               20 ms without ever receiving; the send() that fails once the session is over
               ends the application (reported as "KEY-ended" with the exception's type)
/pour?KEY      accept, then send 1 MiB messages as fast as send() returns, without ever
               receiving; report "KEY" True once a send() (the accept's included) has to
               wait for its client (it returned a future, not a ready answer), and end as
               /ticker does
/spin?KEY     accept, report "KEY" True, then send as a careless retry loop does, without
               ever receiving: an OSError from send() is caught and the send tried again,
               for ever; reports "KEY-cancelled" with the loop's monotonic time once the
               task is cancelled
/linger?KEY   accept, receive until the disconnect, then work on for a second; reports
               "KEY-ended" "returned" or "cancelled"
/return-undecided  return without deciding the handshake
/send-after-close  accept, close, then send: reports "after-close" with what the send
               raised (type and text), and lets it escape
/unread?TOKEN  accept, report "held", then call receive() no more until /release?TOKEN
               (or until cancelled); then report "unread": the number of messages
               receive() still gives and the last event's type and code
/release?TOKEN accept, release /unread?TOKEN, close
"""

import asyncio
import time
from urllib.parse import parse_qs

from apps import report

RELEASED: dict[str, asyncio.Event] = {}


def released(token: str) -> asyncio.Event:
    return RELEASED.setdefault(token, asyncio.Event())


async def what_is_left(receive) -> tuple:
    """The messages receive() still gives, and the event after them (bounded, so a server
    that never tells blocks no test)."""
    messages = 0
    while True:
        event = await asyncio.wait_for(receive(), 30)
        if event["type"] != "websocket.receive":
            return messages, event["type"], event.get("code")
        messages += 1


async def echo_until_disconnect(receive, send):
    while True:
        message = await receive()
        if message["type"] != "websocket.receive":
            return message
        if message.get("text") is not None:
            await send({"type": "websocket.send", "text": message["text"]})
        else:
            await send({"type": "websocket.send", "bytes": message["bytes"]})


async def app(scope, receive, send):
    if scope["type"] != "websocket":
        return
    path = scope["path"]
    connect = await receive()
    assert connect == {"type": "websocket.connect"}, connect
    if path == "/echo":
        await send({"type": "websocket.accept"})
        await echo_until_disconnect(receive, send)
    elif path == "/accept":
        report("scope", {k: v for k, v in scope.items() if k not in ("asgi", "headers")})
        await send({"type": "websocket.accept", "subprotocol": "chat",
                    "headers": [(b"x-probe", b"yes")]})
        message = await receive()
        await send({"type": "websocket.send", "text": message["text"]})
        report("after", await receive())
    elif path == "/close-before":
        await send({"type": "websocket.close", "code": 4000, "reason": "ignored"})
    elif path == "/deny":
        await send({"type": "websocket.http.response.start", "status": 403,
                    "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "websocket.http.response.body", "body": b"go ", "more_body": True})
        await send({"type": "websocket.http.response.body", "body": b"away"})
    elif path == "/deny-full":
        await send({"type": "websocket.http.response.start", "status": 401,
                    "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "websocket.http.response.body", "body": b"no entry"})
    elif path == "/deny-unfinished":
        await send({"type": "websocket.http.response.start", "status": 403,
                    "headers": [(b"content-type", b"text/plain")]})
    elif path == "/deny-short":
        await send({"type": "websocket.http.response.start", "status": 403,
                    "headers": [(b"content-length", b"20")]})
        await send({"type": "websocket.http.response.body", "body": b"go away"})
    elif path == "/raise-before":
        raise RuntimeError("refused by the probe")
    elif path == "/raise-after":
        await send({"type": "websocket.accept"})
        message = await receive()
        await send({"type": "websocket.send", "text": message["text"]})
        raise RuntimeError("failed after the accept")
    elif path == "/text-before":
        await send({"type": "websocket.send", "text": "too early"})
        await asyncio.sleep(3600)
    elif path == "/disconnect":
        await send({"type": "websocket.accept"})
        report("disconnect", await echo_until_disconnect(receive, send))
    elif path == "/server-close":
        await send({"type": "websocket.accept"})
        await receive()
        await send({"type": "websocket.close", "code": 4002, "reason": "bye"})
        report("after-close", await receive())
    elif path == "/hold":
        await send({"type": "websocket.accept"})
        report("held", True)
        report("disconnect", await echo_until_disconnect(receive, send))
    elif path == "/stubborn":
        await send({"type": "websocket.accept"})
        report("held", True)
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            report("cancelled", True)
            raise
    elif path == "/never":
        await asyncio.sleep(3600)
    elif path == "/accept-twice":
        await send({"type": "websocket.accept"})
        await send({"type": "websocket.accept"})
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            report("cancelled", True)
            raise
    elif path == "/unread":
        await send({"type": "websocket.accept"})
        token = scope["query_string"].decode()
        report("held", token)
        try:
            await released(token).wait()
        finally:  # cancelled too: what the application is left with is reported all the same
            report("unread", (token, *await what_is_left(receive)))
    elif path == "/release":
        await send({"type": "websocket.accept"})
        released(scope["query_string"].decode()).set()
        await send({"type": "websocket.close"})
    elif path == "/ticker":
        key = scope["query_string"].decode()
        await send({"type": "websocket.accept"})
        await send({"type": "websocket.send", "text": "tick"})
        report(key, True)
        try:
            while True:
                await asyncio.sleep(0.02)
                await send({"type": "websocket.send", "text": "tick"})
        except BaseException as error:
            report(f"{key}-ended", type(error).__name__)
            raise
    elif path == "/pour":
        key = scope["query_string"].decode()
        message = b"p" * (1 << 20)
        waited = False

        async def sending(event):
            nonlocal waited
            pending = send(event)
            if not waited and isinstance(pending, asyncio.Future):
                waited = True
                report(key, True)
            await pending

        try:
            # (The accept may wait too: beside sessions that hold more than their
            # connection's bound for a client that does not read.)
            await sending({"type": "websocket.accept"})
            while True:
                await sending({"type": "websocket.send", "bytes": message})
        except BaseException as error:
            report(f"{key}-ended", type(error).__name__)
            raise
    elif path == "/spin":
        key = scope["query_string"].decode()
        await send({"type": "websocket.accept"})
        report(key, True)
        try:
            while True:
                try:
                    await send({"type": "websocket.send", "bytes": b"x"})
                except OSError:
                    pass
        except asyncio.CancelledError:
            report(f"{key}-cancelled", time.monotonic())
            raise
    elif path == "/linger":
        key = scope["query_string"].decode()
        await send({"type": "websocket.accept"})
        report(key, True)
        try:
            while (await receive())["type"] != "websocket.disconnect":
                pass
            await asyncio.sleep(1)
        except asyncio.CancelledError:
            report(f"{key}-ended", "cancelled")
            raise
        report(f"{key}-ended", "returned")
    elif path == "/return-undecided":
        return
    elif path == "/send-after-close":
        await send({"type": "websocket.accept"})
        await send({"type": "websocket.close", "code": 4003})
        try:
            await send({"type": "websocket.send", "text": "too late"})
        except Exception as error:
            report("after-close", (type(error).__name__, str(error)))
            raise
        report("after-close", "sent")
    elif path == "/burst":
        query = parse_qs(scope["query_string"].decode())
        count = int(query.get("n", ["100"])[0])
        width = int(query.get("width", ["0"])[0])
        await send({"type": "websocket.accept"})
        for i in range(count):
            await send({"type": "websocket.send", "text": str(i).ljust(width, ".")})
