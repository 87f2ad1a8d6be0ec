"""A one-view Django project: GET / answers with request.COOKIES as JSON."""

import django
from django.conf import settings

settings.configure(
    DEBUG=False,
    SECRET_KEY="velmor-tests-not-secret",
    ROOT_URLCONF=__name__,
    ALLOWED_HOSTS=["*"],
    MIDDLEWARE=[],
    INSTALLED_APPS=[],
    USE_TZ=True,
)
django.setup()

from django.core.asgi import get_asgi_application  # noqa: E402  (needs the settings)
from django.http import JsonResponse  # noqa: E402
from django.urls import path  # noqa: E402


async def cookies(request):
    return JsonResponse(request.COOKIES)


urlpatterns = [path("", cookies)]

app = get_asgi_application()
