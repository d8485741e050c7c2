"""Turns POS_DATABASE_URL into Django's DATABASES entry.

Two forms are understood:
  sqlite:///{absolute path}            the path is taken as written (no percent-decoding),
                                       so a folder name with "%", "?" or "#" still works;
  postgres://user:password@host:port/database
                                       user and password are percent-decoded; the host may be
                                       an IPv6 address with or without brackets.
Error texts never repeat the URL, because it can carry the database password.
"""
from urllib.parse import unquote


class DatabaseUrlError(ValueError):
    pass


def parse_database_url(url):
    scheme, sep, rest = url.partition("://")
    if not sep:
        raise DatabaseUrlError("POS_DATABASE_URL is not a URL")
    scheme = scheme.lower()
    if scheme == "sqlite":
        return _sqlite(rest)
    if scheme in ("postgres", "postgresql"):
        return _postgres(rest)
    raise DatabaseUrlError(f"POS_DATABASE_URL has an unsupported scheme: {scheme}")


def _sqlite(rest):
    # sqlite:///home/x/pos.sqlite3 and sqlite:////home/x/pos.sqlite3 both name /home/x/pos.sqlite3.
    if not rest.startswith("/"):
        raise DatabaseUrlError("POS_DATABASE_URL names no SQLite file")
    path = "/" + rest.lstrip("/")
    if path == "/":
        raise DatabaseUrlError("POS_DATABASE_URL names no SQLite file")
    return {
        "ENGINE": "django.db.backends.sqlite3",
        "NAME": path,
        # a companion job may hold the file while the server writes
        "OPTIONS": {"timeout": 20},
    }


def _postgres(rest):
    # The password may itself contain "@" or "/": split at the last "@" before the host part.
    userinfo, at, location = rest.rpartition("@")
    if not at:
        raise DatabaseUrlError("POS_DATABASE_URL names no database user")
    user, _, password = userinfo.partition(":")
    hostport, slash, database = location.partition("/")
    database = database.split("?", 1)[0]
    if not slash or not database:
        raise DatabaseUrlError("POS_DATABASE_URL names no database")
    host, colon, port = hostport.rpartition(":")
    if not colon or not port.isdigit() or not 1 <= int(port) <= 65535:
        raise DatabaseUrlError("POS_DATABASE_URL names no valid port")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not host or not user:
        raise DatabaseUrlError("POS_DATABASE_URL names no host or user")
    return {
        "ENGINE": "django.db.backends.postgresql",
        "NAME": unquote(database),
        "USER": unquote(user),
        "PASSWORD": unquote(password),
        "HOST": host,
        "PORT": port,
        "OPTIONS": {"connect_timeout": 5},
    }
