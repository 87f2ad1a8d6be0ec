"""Reports the whole scope of every request under the key in its x-key header, then answers."""

from apps import report, respond


async def app(scope, receive, send):
    key = dict(scope["headers"]).get(b"x-key", b"scope").decode()
    report(key, dict(scope))
    await respond(send, body=b"scope")
