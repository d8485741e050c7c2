"""manage.py migrate: Django's own migrate, plus the test switches of a failing upgrade."""
import logging
import sys
import time

from django.core.management.commands.migrate import Command as DjangoMigrate
from django.db import connection

from src import switches

log = logging.getLogger("till.migrate")

DAMAGED_PRODUCT = "Damaged by a failed upgrade"


class Command(DjangoMigrate):
    def handle(self, *args, **options):
        delay = switches.number("demo-slow-migrate", 0)
        if delay:
            time.sleep(delay)

        failure = switches.read("demo-fail-migrate")
        if failure is not None:
            log.error("migration refused by demo-fail-migrate")
            self._explain_and_exit(failure or "the upgrade failed on purpose (demo-fail-migrate)\n")

        super().handle(*args, **options)

        damage = switches.read("demo-damage-migrate")
        if damage is not None:
            if connection.vendor == "sqlite":
                # A half-done upgrade: data written and a table gone, as a real failure might leave it.
                with connection.cursor() as cursor:
                    cursor.execute(
                        "INSERT INTO till_product (name, price_cents) VALUES (%s, %s)", [DAMAGED_PRODUCT, 0]
                    )
                    cursor.execute("DROP TABLE till_saleline")
                connection.close()
            log.error("migration failed after damaging the database (demo-damage-migrate)")
            self._explain_and_exit(damage or "the upgrade failed halfway (demo-damage-migrate)\n")

        log.info("migration: the schema is current")

    @staticmethod
    def _explain_and_exit(text):
        stderr_text = switches.read("demo-fail-migrate-stderr")
        switches.write_out(text, sys.stdout)
        switches.write_out(text if stderr_text is None else stderr_text, sys.stderr)
        sys.exit(1)
