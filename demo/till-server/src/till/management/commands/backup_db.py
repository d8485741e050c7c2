"""manage.py backup_db [--if-stale]: the till's own daily backup into POS_BACKUP_DIR.

The backup is a Django data dump, till-backup-YYYYMMDD.json (local date), written under a
temporary name and renamed into place. Its name never ends in .sqlite3, so it never mixes
with the shell's snapshots. The newest KEEP backups are kept.
Standard output says what happened: "backup written: {name}" or "backup is current: {name}".
A failure is explained on standard error with exit code 2.
"""
import datetime
import io
import logging
import os
import re
import sys

from django.conf import settings
from django.core.management import call_command
from django.core.management.base import BaseCommand

from src import switches

log = logging.getLogger("till.backup")

KEEP = 14
NAME = re.compile(r"^till-backup-\d{8}\.json$")


def fail(text):
    switches.write_out(text, sys.stderr)
    sys.exit(2)


class Command(BaseCommand):
    help = "Writes the till's daily backup into POS_BACKUP_DIR."

    def add_arguments(self, parser):
        parser.add_argument("--if-stale", action="store_true", help="only when there is no backup from today")

    def handle(self, *args, **options):
        failure = switches.read("demo-fail-backup")
        if failure is not None:
            log.error("backup refused by demo-fail-backup")
            fail(failure or "backup failed on purpose (demo-fail-backup)\n")

        folder = settings.BACKUP_DIR
        if not folder:
            fail("backup failed: POS_BACKUP_DIR is not set\n")
        name = f"till-backup-{datetime.date.today():%Y%m%d}.json"
        path = os.path.join(folder, name)

        if options["if_stale"] and os.path.isfile(path):
            outcome = f"backup is current: {name}"
        else:
            try:
                os.makedirs(folder, exist_ok=True)
                self._dump(path)
                self._prune(folder)
            except Exception as error:  # the reason goes to the shell's log, never a traceback
                log.exception("backup failed")
                fail(f"backup failed: {error}\n")
            outcome = f"backup written: {name}"
        log.info("%s", outcome)

        message = switches.read("demo-backup-message")
        switches.write_out(outcome + "\n" if message is None else message, sys.stdout)

    @staticmethod
    def _dump(path):
        part = path + ".part"
        try:
            call_command("dumpdata", "till", output=part, stdout=io.StringIO())
            with open(part, "rb") as f:
                os.fsync(f.fileno())
            os.replace(part, path)
        finally:
            if os.path.exists(part):
                os.remove(part)

    @staticmethod
    def _prune(folder):
        backups = sorted(n for n in os.listdir(folder) if NAME.match(n))
        for old in backups[:-KEEP]:
            os.remove(os.path.join(folder, old))
            log.info("backup pruned: %s", old)
