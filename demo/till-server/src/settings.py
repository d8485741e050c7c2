"""Settings of the demo till server, read from the environment the desktop shell gives.

Kept small on purpose: no admin, no auth, no static-files app, sessions in signed cookies,
so the server is ready quickly and nothing is ever written into the program folder.
"""
import os

from django.core.exceptions import ImproperlyConfigured

from src.database_url import DatabaseUrlError, parse_database_url


def _env(name, default=""):
    return os.environ.get(name, default)


def _required(name):
    value = os.environ.get(name, "")
    if not value:
        raise ImproperlyConfigured(f"{name} is not set")
    return value


SECRET_KEY = _required("SECRET_KEY")
DEBUG = _env("DEBUG", "False").strip().lower() in ("1", "true", "yes")
ALLOWED_HOSTS = [h.strip() for h in _env("ALLOWED_HOSTS", "127.0.0.1,localhost").split(",") if h.strip()]

try:
    DATABASES = {"default": parse_database_url(_required("POS_DATABASE_URL"))}
except DatabaseUrlError as error:
    raise ImproperlyConfigured(str(error)) from None

INSTALLED_APPS = ["src.till"]
MIDDLEWARE = [
    "django.middleware.security.SecurityMiddleware",
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.middleware.common.CommonMiddleware",
    "django.middleware.csrf.CsrfViewMiddleware",
    "django.middleware.clickjacking.XFrameOptionsMiddleware",
]
ROOT_URLCONF = "src.urls"
ASGI_APPLICATION = "src.asgi.application"
TEMPLATES = [
    {
        "BACKEND": "django.template.backends.django.DjangoTemplates",
        "APP_DIRS": True,
        "OPTIONS": {"context_processors": ["django.template.context_processors.csrf"]},
    }
]
DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"

# The launch session lives in a cookie signed with SECRET_KEY; no session table is needed.
SESSION_ENGINE = "django.contrib.sessions.backends.signed_cookies"
SESSION_COOKIE_NAME = "till_session"
SESSION_COOKIE_HTTPONLY = True
SESSION_COOKIE_SAMESITE = "Lax"
SESSION_EXPIRE_AT_BROWSER_CLOSE = True
CSRF_COOKIE_NAME = "till_csrf"
CSRF_COOKIE_SAMESITE = "Lax"
X_FRAME_OPTIONS = "DENY"
SECURE_CONTENT_TYPE_NOSNIFF = True
SECURE_REFERRER_POLICY = "same-origin"

USE_I18N = False
USE_TZ = True
TIME_ZONE = "UTC"
MEDIA_ROOT = _env("POS_MEDIA_ROOT")
MEDIA_URL = "/media/"

# What the shell hands over; the views and commands read these.
APP_VERSION = _env("POS_APP_VERSION", "0.0.0")
LAUNCH_SECRET = _env("POS_LAUNCH_SECRET")
SHELL_RESTART_URL = _env("POS_SHELL_RESTART_URL")
DATA_DIR = _env("CLOUD_DATA_DIR")
DATABASE_CONFIG_FILE = _env("POS_DATABASE_CONFIG_FILE")
MACHINE_ID_FILE = _env("POS_MACHINE_ID_FILE")
BACKUP_DIR = _env("POS_BACKUP_DIR")
TOKEN_STORE = _env("CLOUD_TOKEN_STORE")
PRINT_DISPATCHER = _env("POS_PRINT_DISPATCHER")
PDF_PRINT_HELPER = _env("POS_PDF_PRINT_HELPER")
PG_DUMP = _env("POS_PG_DUMP")

# Each process logs into {POS_LOG_DIR}/{POS_LOG_NAME}.log (pos, migrate, backup, cloud_sync);
# without a log folder (a run by hand) the log goes to standard error.
_log_dir = _env("POS_LOG_DIR")
_log_name = _env("POS_LOG_NAME", "pos") or "pos"
if _log_dir and os.path.isdir(_log_dir):
    _handler = {
        "class": "logging.FileHandler",
        "filename": os.path.join(_log_dir, f"{_log_name}.log"),
        "encoding": "utf-8",
        "delay": True,
        "formatter": "plain",
    }
else:
    _handler = {"class": "logging.StreamHandler", "formatter": "plain"}
LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "formatters": {"plain": {"format": "%(asctime)s [%(levelname)s] %(name)s: %(message)s"}},
    "handlers": {"file": _handler},
    "root": {"handlers": ["file"], "level": "INFO"},
    "loggers": {
        "django": {"handlers": ["file"], "level": "WARNING", "propagate": False},
        "daphne": {"handlers": ["file"], "level": "WARNING", "propagate": False},
    },
}
