"""Answers with exactly the response its query string describes, after reading the body.

  status=N        the status (200 by default)
  h=name:value    a response header (repeatable)
  b=text          one body event (repeatable); with stream=1 every event but the last has
                  more_body, so the response streams
  t=name:value    one trailers event (repeatable, all but the last with more_trailers); any t
                  declares trailers in the start message
No b at all: the start is followed by one empty final body.
"""

from urllib.parse import parse_qsl

from apps import read_body


async def app(scope, receive, send):
    await read_body(receive)
    query = parse_qsl(scope["query_string"].decode(), keep_blank_values=True)
    status = int(dict(query).get("status", "200"))
    headers = [tuple(part.encode() for part in v.split(":", 1)) for k, v in query if k == "h"]
    bodies = [v.encode() for k, v in query if k == "b"] or [b""]
    trailers = [tuple(part.encode() for part in v.split(":", 1)) for k, v in query if k == "t"]
    stream = dict(query).get("stream") == "1"
    await send({"type": "http.response.start", "status": status, "headers": headers,
                "trailers": bool(trailers)})
    for i, body in enumerate(bodies):
        more = stream and i < len(bodies) - 1
        await send({"type": "http.response.body", "body": body, "more_body": more})
    for i, trailer in enumerate(trailers):
        await send({"type": "http.response.trailers", "headers": [trailer],
                    "more_trailers": i < len(trailers) - 1})
