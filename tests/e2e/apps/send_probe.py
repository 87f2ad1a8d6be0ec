"""Drives send() the ways applications do (and should not) and reports what happened.

Routes (the query string is the report key unless said otherwise):
  /validate        every malformed message of a table through send(); reports
                   [(message label, exception type, text)], then answers with headers only
                   the lenient paths accept (a generator of tuples, non-ASCII value bytes,
                   an upper-case name)
  /awaitable       the ReadyAwaitable protocol: await twice, send(None), close()
  /backpressure    streams 256 chunks of 64 KiB; reports "<key>-waits" when a send() first
                   has to wait, and at the end how many had to
  /cancel-send     streams 200 chunks of 64 KiB, giving each send() 20 ms; reports
                   "<key>-cancelled" at the first cancel, and at the end the indexes of the
                   sends it cancelled
  /waiting-when-gone  streams until a send() stays waiting, reports "<key>-stuck", then
                   reports how that wait ends
  /late-<mode>     a background task sends once the run is over; reports what send() raised.
                   mode: oneshot (complete one-shot response), stream (streamed response),
                   none (the application returned without a response)
  /undelivered     answers "ok"; once the run is over, a task drives the awaitable of a
                   send() that cannot deliver step by step, checks that awaiting one lets a
                   callback scheduled before it run first, and cancels 500 sends while they
                   wait; reports what it saw
  /raise-before    raises before any send
  /raise-streaming streams one chunk, then raises
  /raise-after     completes a response, then raises
  /return-early    returns without sending anything
  /start-only      sends only the start, and returns without the body's end
  /start-empty     sends the start and an empty body: a complete empty response
  /trailers-undeclared  declares trailers on a request without TE: trailers
  /headers-changed-after-start  sends the start, then empties and refills its headers list
                   (dropping the last reference to the original pairs, whose memory new
                   objects then take) before the body
  /large-headers-changed-after-start  the same with header values and a body too large to
                   be copied out of their Python objects
  /optional-flags  a response with trailers whose optional flags are set in the shapes that
                   leave other keys out: a start without headers, a body message without
                   body; query `generator` / `index`: the start's headers generator / status
                   __index__ swaps another key of the message for "trailers" while it is read;
                   `built`: "trailers" is a key made at run time (not the interned string)
"""

import asyncio
import gc

from apps import report, respond

START = {"type": "http.response.start", "status": 200}


def _gen_headers():
    yield (b"x-from", b"generator")
    yield (b"x-accent", "café".encode())
    yield (b"X-Mixed-Case", b"folded")


BAD_MESSAGES = [
    ("not a dict", 5),
    ("type missing", {"status": 200}),
    ("type not a str", {"type": 5}),
    ("websocket type", {"type": "websocket.accept"}),
    ("unknown type", {"type": "http.response.nope"}),
    ("status missing", {"type": "http.response.start"}),
    ("status 70000", {"type": "http.response.start", "status": 70000}),
    ("status -1", {"type": "http.response.start", "status": -1}),
    ("status 99", {"type": "http.response.start", "status": 99}),
    ("status 1000", {"type": "http.response.start", "status": 1000}),
    ("status 100", {"type": "http.response.start", "status": 100}),
    ("status 101", {"type": "http.response.start", "status": 101}),
    ("status 103", {"type": "http.response.start", "status": 103}),
    ("status 199", {"type": "http.response.start", "status": 199}),
    ("status str", {"type": "http.response.start", "status": "200"}),
    ("headers list of lists", {**START, "headers": [[b"a", b"b"]]}),
    ("header tuple of 3", {**START, "headers": [(b"a", b"b", b"c")]}),
    ("header name str", {**START, "headers": [("a", b"b")]}),
    ("header name empty", {**START, "headers": [(b"", b"x")]}),
    ("header value CR LF", {**START, "headers": [(b"x-a", b"a\r\nx-b: b")]}),
    ("header value NUL", {**START, "headers": [(b"x-a", b"a\x00")]}),
    ("headers not iterable", {**START, "headers": 5}),
    ("trailers None", {**START, "trailers": None}),
    ("body str", {"type": "http.response.body", "body": "text"}),
    ("body None", {"type": "http.response.body", "body": None}),
    ("more_body None", {"type": "http.response.body", "body": b"", "more_body": None}),
    ("more_body 1", {"type": "http.response.body", "body": b"", "more_body": 1}),
    ("pathsend path missing", {"type": "http.response.pathsend"}),
    ("pathsend path bytes", {"type": "http.response.pathsend", "path": b"/etc/hostname"}),
    ("more_trailers 0", {"type": "http.response.trailers", "more_trailers": 0}),
]


def _outcome(call):
    try:
        call()
    except Exception as exc:  # the table records every kind of failure
        return type(exc).__name__, str(exc)
    return None


async def app(scope, receive, send):
    path = scope["path"]
    key = scope["query_string"].decode()

    if path == "/validate":
        results = [(label, *(_outcome(lambda m=m: send(m)) or ("accepted", ""))) for label, m in BAD_MESSAGES]
        # send(message=...) by keyword works too, and nothing of the refused messages was queued.
        await send(message={"type": "http.response.start", "status": 200, "headers": _gen_headers()})
        await send({"type": "http.response.body", "body": bytearray(b"valid")})
        report(key, results)

    elif path == "/awaitable":
        seen = {}
        r = receive()
        seen["type"] = type(r).__name__
        seen["iter is self"] = iter(r) is r and r.__await__() is r
        seen["has throw"] = hasattr(r, "throw")
        try:
            r.send(None)
        except StopIteration as stop:
            seen["send(None)"] = stop.value
        seen["await again"] = _await_outcome(r)
        s = send({"type": "http.response.start", "status": 200})
        seen["close()"] = s.close()
        seen["next after close"] = _outcome(lambda: next(s))
        b = send({"type": "http.response.body", "body": b"ok"})
        seen["await"] = await b
        seen["await twice"] = await _async_outcome(b)
        report(key, seen)

    elif path == "/backpressure":
        await send(START)
        waited = 0
        for i in range(256):
            awaitable = send({"type": "http.response.body", "body": bytes([i]) * 65536, "more_body": True})
            if type(awaitable).__name__ != "ReadyAwaitable":
                waited += 1
                if waited == 1:
                    report(f"{key}-waits", i)
            await awaitable
        await send({"type": "http.response.body"})
        report(key, waited)

    elif path == "/cancel-send":
        await send(START)
        cancelled = []
        for i in range(200):
            body = {"type": "http.response.body", "body": bytes([i]) * 65536, "more_body": True}
            try:
                await asyncio.wait_for(send(body), 0.02)
            except asyncio.TimeoutError:
                cancelled.append(i)
                if len(cancelled) == 1:
                    report(f"{key}-cancelled", i)
        await send({"type": "http.response.body"})
        report(key, cancelled)

    elif path == "/waiting-when-gone":
        await send(START)
        for i in range(10_000):
            awaitable = send({"type": "http.response.body", "body": b"w" * 65536, "more_body": True})
            if type(awaitable).__name__ == "ReadyAwaitable":
                await awaitable
                continue
            done, _ = await asyncio.wait({awaitable}, timeout=0.2)
            if not done:
                report(f"{key}-stuck", i)
                break  # stuck: the client reads nothing
        try:
            await awaitable
            report(key, None)
        except OSError as exc:
            report(key, ("OSError", str(exc)))

    elif path.startswith("/late-"):
        mode = path[len("/late-"):]

        async def late():
            await asyncio.sleep(0.3)
            try:
                await send({"type": "http.response.body", "body": b"late"})
            except Exception as exc:  # the test records every kind of failure
                report(key, (type(exc).__name__, str(exc)))
            else:
                report(key, None)

        asyncio.get_running_loop().create_task(late())
        if mode == "oneshot":
            await respond(send, body=b"oneshot")
        elif mode == "stream":
            await send(START)
            await send({"type": "http.response.body", "body": b"str", "more_body": True})
            await send({"type": "http.response.body", "body": b"eam"})

    elif path == "/undelivered":

        async def undelivered():
            await asyncio.sleep(0.3)  # the run is over by now
            body = {"type": "http.response.body", "body": b"late"}
            seen = {}
            s = send(body)
            seen["type"] = type(s).__name__
            seen["iter is self"] = iter(s) is s and s.__await__() is s
            seen["has throw"] = hasattr(s, "throw")
            seen["first step"] = next(s)  # a bare yield: the task's turn ends
            seen["second step"] = _outcome(lambda: next(s))
            seen["third step"] = _outcome(lambda: next(s))
            c = send(body)
            seen["close()"] = c.close()
            seen["next after close"] = _outcome(lambda: next(c))
            # Awaited: the loop runs what was scheduled before the outcome comes.
            order = []
            asyncio.get_running_loop().call_soon(order.append, "callback")
            try:
                await send(body)
            except OSError:
                order.append("raised")
            seen["order"] = order

            # Cancelled while they wait: nothing is left behind, nothing is logged.
            async def one():
                await send(body)

            gc.collect()
            before = sum(type(o) is OSError for o in gc.get_objects())
            outcomes = set()
            for _ in range(500):
                task = asyncio.get_running_loop().create_task(one())
                await asyncio.sleep(0)  # it has sent and waits for its turn
                task.cancel()
                outcomes |= {type(r).__name__ for r in await asyncio.gather(task, return_exceptions=True)}
            gc.collect()
            seen["cancelled"] = sorted(outcomes)
            seen["errors kept"] = sum(type(o) is OSError for o in gc.get_objects()) - before <= 2
            report(key, seen)

        asyncio.get_running_loop().create_task(undelivered())
        await respond(send, body=b"ok")

    elif path == "/raise-before":
        raise RuntimeError("before the response")
    elif path == "/raise-streaming":
        await send(START)
        await send({"type": "http.response.body", "body": b"part", "more_body": True})
        await asyncio.sleep(0.05)
        raise RuntimeError("while streaming")
    elif path == "/raise-after":
        await respond(send, body=b"complete")
        raise RuntimeError("after the response")
    elif path == "/return-early":
        return
    elif path == "/start-only":
        await send({**START, "headers": [(b"x-start", b"only")]})
    elif path == "/start-empty":
        await send({**START, "headers": [(b"x-start", b"only")]})
        await send({"type": "http.response.body"})
    elif path == "/trailers-undeclared":
        await send({**START, "trailers": True})
        await send({"type": "http.response.body", "body": b"x"})
    elif path == "/optional-flags":
        await send(_flags_start(key))
        await send({"type": "http.response.body", "more_body": True})
        await send({"type": "http.response.body", "body": b"a"})
        await send({"type": "http.response.trailers", "headers": [(b"x-t", b"1")]})
    elif path in ("/headers-changed-after-start", "/large-headers-changed-after-start"):
        repeat = 20 if path == "/headers-changed-after-start" else 1500
        # Values made at run time (a constant would stay alive in the code object).
        headers = [(b"x-first", b"".join([b"one"] * repeat)),
                   (b"X-Second", b"".join([b"two"] * repeat))]
        await send({**START, "headers": headers})
        headers.clear()
        gc.collect()
        # Objects of the same sizes take the freed memory of the dropped pairs.
        filler = [bytes([90]) * (3 * repeat) for _ in range(16)] + [(b"z", b"z") for _ in range(16)]
        headers.extend([(b"x-first", b"changed"), (b"x-third", b"three")])
        body = b"".join([b"done"] * repeat)
        await send({"type": "http.response.body", "body": body, "more_body": True})
        del body
        gc.collect()
        filler.append(bytes([89]) * (4 * repeat))
        await send({"type": "http.response.body", "body": b"!"})
        del filler


class _SwappingStatus:
    """A status whose conversion swaps the message's "type" for "trailers": True."""

    def __init__(self, message):
        self.message = message

    def __index__(self):
        del self.message["type"]
        self.message["trailers"] = True
        return 200


def _swapping_headers(message):
    del message["status"]
    message["trailers"] = True
    yield (b"x-from", b"generator")


def _flags_start(variant):
    if variant == "generator":
        message = {"type": "http.response.start", "status": 200}
        message["headers"] = _swapping_headers(message)
    elif variant == "index":
        message = {"type": "http.response.start", "headers": [(b"x-from", b"index")]}
        message["status"] = _SwappingStatus(message)
    elif variant == "built":
        message = {**START, "".join(["trail", "ers"]): True}
    else:
        message = {**START, "trailers": True}
    return message


def _await_outcome(awaitable):
    try:
        next(awaitable)
    except StopIteration as stop:
        return ("StopIteration", stop.value)
    except RuntimeError as exc:
        return ("RuntimeError", str(exc))


async def _async_outcome(awaitable):
    try:
        return ("value", await awaitable)
    except RuntimeError as exc:
        return ("RuntimeError", str(exc))
