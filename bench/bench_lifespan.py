"""The lifespan half every benchmark application shares: start and stop at once.

A module of its own, with a name no test package uses, so that the attack clients that the
end-to-end tests load by path import it unambiguously.
"""


async def lifespan(scope, receive, send):
    while True:
        message = await receive()
        if message["type"] == "lifespan.startup":
            await send({"type": "lifespan.startup.complete"})
        elif message["type"] == "lifespan.shutdown":
            await send({"type": "lifespan.shutdown.complete"})
            return
