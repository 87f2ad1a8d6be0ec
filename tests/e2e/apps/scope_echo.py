"""Answers every request with the parts of its scope that addresses and proxies decide, as JSON."""

import json

KEYS = ("type", "http_version", "scheme", "path", "root_path", "server", "client")


async def app(scope, receive, send):
    while (await receive()).get("more_body"):
        pass
    # root_path and client are left out of the scope when they have no value.
    body = json.dumps({key: scope.get(key, "<absent>") for key in KEYS}).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json")]})
    await send({"type": "http.response.body", "body": body})
