"""Dumping the database server with pg_dump, the program the shell names in POS_PG_DUMP.

The dump is pg_dump's custom format, {POS_BACKUP_DIR}/till-dump-{UTC time}.pgdump; the
password goes to pg_dump in its environment (PGPASSWORD), never on its command line.
"""
import datetime
import logging
import os
import subprocess

from django.conf import settings
from django.db import connection

log = logging.getLogger("till.database_dump")

DUMP_TIME_LIMIT = 600


class DumpError(Exception):
    """A dump that was not made; the text is shown to the user."""


def dump_database():
    """Runs pg_dump against the database server in use; returns the dump's file name."""
    if connection.vendor != "postgresql":
        raise DumpError("Only a database server is dumped here; this machine's own database is backed up by the program.")
    if not settings.PG_DUMP:
        raise DumpError("This till has no pg_dump.")
    if not settings.BACKUP_DIR:
        raise DumpError("This till has no backups folder.")
    db = settings.DATABASES["default"]
    name = "till-dump-" + datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S") + ".pgdump"
    path = os.path.join(settings.BACKUP_DIR, name)
    part = path + ".part"
    command = [settings.PG_DUMP, "--format=custom", "--no-password", f"--file={part}",
               f"--host={db['HOST']}", f"--port={db['PORT']}", f"--username={db['USER']}", f"--dbname={db['NAME']}"]
    environment = dict(os.environ, PGPASSWORD=db.get("PASSWORD", ""), PGCONNECT_TIMEOUT="10")
    try:
        result = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=DUMP_TIME_LIMIT)
    except OSError as error:
        log.error("dump: pg_dump (%s) could not start: %s", settings.PG_DUMP, error.strerror)
        raise DumpError(f"pg_dump could not start: {error.strerror}.") from None
    except subprocess.TimeoutExpired:
        log.error("dump: pg_dump did not finish in %d s", DUMP_TIME_LIMIT)
        _remove(part)
        raise DumpError("pg_dump did not finish.") from None
    if result.returncode != 0:
        reason = result.stderr.decode("utf-8", "replace").strip()
        log.error("dump: pg_dump failed (exit %d): %s", result.returncode, reason)
        _remove(part)
        raise DumpError(f"The database could not be dumped: {reason or 'no reason given'}")
    os.replace(part, path)
    log.info("dump: the database server %s:%s was dumped into %s", db["HOST"], db["PORT"], name)
    return name


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass
