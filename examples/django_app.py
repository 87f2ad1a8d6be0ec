"""Django served by its own ASGI handler on velmor: `velmor examples.django_app:app`.

    curl localhost:8000/
    curl localhost:8000/echo -d 'some body'
    curl localhost:8000/slow

A one-file project: the settings are configured here, before the handler is built.
"""

import asyncio

import django
from django.conf import settings

settings.configure(
    DEBUG=False,
    SECRET_KEY="velmor-example-not-secret",
    ROOT_URLCONF=__name__,
    ALLOWED_HOSTS=["*"],
    MIDDLEWARE=["django.middleware.common.CommonMiddleware"],
    INSTALLED_APPS=[],
    USE_TZ=True,
)
django.setup()

from django.core.asgi import get_asgi_application  # noqa: E402  (needs the settings)
from django.http import HttpResponse, JsonResponse  # noqa: E402
from django.urls import path  # noqa: E402


async def hello(request):
    return HttpResponse("Hello from Django\n", content_type="text/plain")


async def echo(request):
    return JsonResponse({
        "method": request.method,
        "content_type": request.content_type,
        "length": len(request.body),
        "body": request.body.decode("utf-8", "replace"),
    })


async def slow(request):
    # Django listens for http.disconnect while the view runs and cancels it when one comes.
    await asyncio.sleep(0.3)
    return HttpResponse("done\n", content_type="text/plain")


urlpatterns = [path("", hello), path("echo", echo), path("slow", slow)]

app = get_asgi_application()
