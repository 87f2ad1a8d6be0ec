"""Reads the body, sleeps for the number of seconds in the query string, then echoes the
body (or answers "slow")."""

import asyncio

from apps import read_body, respond


async def app(scope, receive, send):
    body = await read_body(receive)
    await asyncio.sleep(float(scope["query_string"] or 0))
    await respond(send, body=body or b"slow")
