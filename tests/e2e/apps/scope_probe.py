"""Reports the whole scope of every request under the key in its x-key header, then answers.
It then empties the scope it was given: the next request's scope must not depend on it."""

from apps import report, respond


async def app(scope, receive, send):
    key = dict(scope["headers"]).get(b"x-key", b"scope").decode()
    report(key, dict(scope))
    scope.clear()
    await respond(send, body=b"scope")
