"""Answers before reading the request body, as an authentication check does: 401 for every
path but /read, which reads the whole body and answers with its length."""

from apps import read_body, respond


async def app(scope, receive, send):
    if scope["path"] == "/read":
        body = await read_body(receive)
        await respond(send, body=str(len(body)).encode())
        return
    await respond(send, status=401, body=b"no")
