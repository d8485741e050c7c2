"""manage.py cloud_token: keeps the cloud account's token that standard input carries in the
token store the shell named (CLOUD_TOKEN_STORE), as signing in to the cloud account does.

Exit 0 when stored; a failure: stderr "cloud token not stored: {reason}", exit 2.
"""
import sys

from django.core.management.base import BaseCommand

from src.token_store import TokenStoreError, open_token_store


class Command(BaseCommand):
    help = "Stores the cloud token read from standard input."

    def handle(self, *args, **options):
        token = sys.stdin.read().strip()
        if not token:
            sys.stderr.write("cloud token not stored: standard input carried no token\n")
            sys.exit(2)
        try:
            store = open_token_store()
            try:
                store.save(token)
            finally:
                store.close()
        except TokenStoreError as error:
            sys.stderr.write(f"cloud token not stored: {error}\n")
            sys.exit(2)
        self.stdout.write(f"cloud token stored: {store.name}\n")
