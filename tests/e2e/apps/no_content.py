"""Starlette answers without content, as applications commonly make them (test_h2_frameworks.py).

  /no-content-with-body   Response(b"hello", status_code=204): a body the status forbids
  /not-modified           a 304 with its validator and no length, as StaticFiles makes it
  /not-modified-declared  a 304 that states the length of what the client has: 1234
"""

from starlette.applications import Starlette
from starlette.responses import Response
from starlette.routing import Route


async def no_content_with_body(request):
    return Response(b"hello", status_code=204)


async def not_modified(request):
    return Response(status_code=304, headers={"etag": '"v1"'})


async def not_modified_declared(request):
    return Response(status_code=304, headers={"etag": '"v1"', "content-length": "1234"})


app = Starlette(routes=[
    Route("/no-content-with-body", no_content_with_body),
    Route("/not-modified", not_modified),
    Route("/not-modified-declared", not_modified_declared),
])
