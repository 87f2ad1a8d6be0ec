"""Drives receive() the ways applications do and reports what it returned.

Routes (the query string is the report key):
  /sequence      receive the body, then keep a second receive() pending while the response
                 is sent: reports [events before the response, whether the pending receive
                 was done before the response, the pending receive's event]
  /echo-stream   streams every body chunk back as it arrives; reports the events
  /wait-gone     reads the body, then waits in receive() without answering; reports the event
  /cancelling    reads the body with receive() calls cut short by 10 ms timeouts; answers the
                 body and reports how many calls were cancelled
  /overlapping   reads the body with three receive() calls in flight at once; answers the body
  /django-style  like Django: a task listening for http.disconnect races a slow response
  /late-reader   waits 0.3 s, then reads the body; answers it and reports the more_body flag
                 of every http.request message
  /count         reads the body at once; answers it and reports how many messages it took
  /paced         sleeps the query's seconds before each receive(), so that the server reads
                 as far ahead as it may meanwhile; answers "LARGEST TOTAL": the largest
                 body of one message and the body's length
"""

import asyncio

from apps import read_body, report, respond


async def app(scope, receive, send):
    path = scope["path"]
    key = scope["query_string"].decode()

    if path == "/sequence":
        events = []
        while True:
            events.append(await receive())
            if not events[-1].get("more_body"):
                break
        pending = asyncio.ensure_future(receive())
        await asyncio.sleep(0.1)
        done_early = pending.done()
        await respond(send, body=b"done")
        after = await asyncio.wait_for(pending, 5)
        report(key, [events, done_early, after])

    elif path == "/echo-stream":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        events = []
        while True:
            event = await receive()
            events.append(event)
            if event["type"] != "http.request":
                break
            if event.get("body"):
                await send({"type": "http.response.body", "body": event["body"], "more_body": True})
            if not event.get("more_body"):
                break
        await send({"type": "http.response.body", "body": b""})
        report(key, events)

    elif path == "/wait-gone":
        await read_body(receive)
        report(key, await asyncio.wait_for(receive(), 10))

    elif path == "/cancelling":
        body, cancelled = b"", 0
        while True:
            try:
                event = await asyncio.wait_for(receive(), 0.01)
            except asyncio.TimeoutError:
                cancelled += 1
                continue
            body += event.get("body", b"")
            if not event.get("more_body"):
                break
        await respond(send, body=body)
        report(key, cancelled)

    elif path == "/overlapping":
        body, done = b"", False
        while not done:
            tasks = [asyncio.ensure_future(receive()) for _ in range(3)]
            for task in tasks:
                if done:
                    task.cancel()  # it would wait for the end of the request
                    continue
                event = await task
                body += event.get("body", b"")
                done = not event.get("more_body")
        await respond(send, body=body)

    elif path == "/django-style":
        body = await read_body(receive)

        async def listen():
            return (await receive())["type"]

        async def answer():
            await asyncio.sleep(0.2)
            await respond(send, body=body)
            return "answered"

        listener, responder = asyncio.ensure_future(listen()), asyncio.ensure_future(answer())
        done, _ = await asyncio.wait([listener, responder], return_when=asyncio.FIRST_COMPLETED)
        first = "responder" if responder in done else "listener"
        if first == "listener":
            responder.cancel()
        report(key, [first, await listener])

    elif path == "/late-reader":
        await asyncio.sleep(0.3)
        body, flags = b"", []
        while True:
            event = await receive()
            body += event.get("body", b"")
            flags.append(event.get("more_body", False))
            if not flags[-1]:
                break
        await respond(send, body=body)
        report(key, flags)

    elif path == "/count":
        body, messages = b"", 0
        while True:
            event = await receive()
            messages += 1
            body += event.get("body", b"")
            if not event.get("more_body"):
                break
        await respond(send, body=body)
        report(key, messages)

    elif path == "/paced":
        largest, total = 0, 0
        while True:
            await asyncio.sleep(float(key))
            event = await receive()
            if event["type"] != "http.request":
                return  # the client left: nobody to answer
            largest = max(largest, len(event.get("body", b"")))
            total += len(event.get("body", b""))
            if not event.get("more_body"):
                break
        await respond(send, body=b"%d %d" % (largest, total))
