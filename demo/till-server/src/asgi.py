"""ASGI entry of the demo till server: python -m daphne ... src.asgi:application."""
import src.started  # noqa: F401  (first: readiness switches count from this moment)

import logging
import os
import sys

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "src.settings")

from src import switches  # noqa: E402

_fail = switches.read("demo-fail-server")
if _fail is not None:
    sys.stderr.write(_fail or "the till server refused to start (demo-fail-server)\n")
    sys.stderr.flush()
    sys.exit(3)

from django.core.asgi import get_asgi_application  # noqa: E402

application = get_asgi_application()

# Load the URL configuration and views now rather than on the first request, so the first
# readiness probe that reaches the server is answered without extra delay.
from django.urls import get_resolver  # noqa: E402

get_resolver().url_patterns

from django.conf import settings  # noqa: E402

logging.getLogger("till").info("till server %s starting (pid %d)", settings.APP_VERSION, os.getpid())
