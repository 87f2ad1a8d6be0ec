"""Reads the body, reports "slow" (the query string), sleeps for the number of seconds in the
query string, then echoes the body (or answers "slow")."""

import asyncio

from apps import read_body, report, respond


async def app(scope, receive, send):
    body = await read_body(receive)
    report("slow", scope["query_string"].decode())
    await asyncio.sleep(float(scope["query_string"] or 0))
    await respond(send, body=body or b"slow")
