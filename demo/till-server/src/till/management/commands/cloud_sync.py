"""manage.py cloud_sync: one synchronisation run with the shop's cloud account, then exit.

The demo has no cloud service: a run counts the sales it would send, records the run as one
line in {CLOUD_DATA_DIR}/demo-cloud-sync-runs and logs it. cloud.json, when present, names
the account; without it there is nothing to send. The account's token is looked up in the
token store the shell named (CLOUD_TOKEN_STORE); the log says which store and whether a token
is there, never the token.
"""
import datetime
import logging
import os
import signal
import sys
import time

from django.conf import settings
from django.core.management.base import BaseCommand

from src import switches
from src.token_store import TokenStoreError, open_token_store
from src.till.models import Sale

log = logging.getLogger("till.cloud_sync")

RUNS_FILE = "demo-cloud-sync-runs"


class Command(BaseCommand):
    help = "Runs one cloud synchronisation and exits."

    def handle(self, *args, **options):
        delay = switches.number("demo-cloud-sync-seconds", 0)
        if delay:
            time.sleep(delay)

        try:
            sales = Sale.objects.count()
        except Exception as error:
            log.error("cloud_sync: the database is not reachable: %s", error)
            sys.exit(1)
        account = os.path.isfile(os.path.join(settings.DATA_DIR, "cloud.json")) if settings.DATA_DIR else False
        if account:
            log.info("cloud_sync: %d sales checked; the demo has no cloud service to send them to", sales)
            log_token()
        else:
            log.info("cloud_sync: %d sales checked; no cloud account (cloud.json), nothing to send", sales)
        if settings.DATA_DIR:
            now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
            with open(os.path.join(settings.DATA_DIR, RUNS_FILE), "a", encoding="utf-8") as f:
                f.write(f"{now} sales={sales}\n")

        exit_switch = switches.read("demo-cloud-sync-exit")
        if exit_switch is not None:
            text = exit_switch.strip()
            if text == "segv":
                os.kill(os.getpid(), signal.SIGSEGV)
            sys.exit(int(text) if text.isdigit() else 3)


def log_token():
    try:
        store = open_token_store()
        try:
            token = store.load()
        finally:
            store.close()
    except TokenStoreError as error:
        log.warning("cloud_sync: the cloud token cannot be used: %s", error)
        return
    log.info("cloud_sync: %s", "a cloud token is stored" if token else "no cloud token is stored")
