"""The cloud account's token, kept where the shell's CLOUD_TOKEN_STORE says:

  secret-service  the desktop keyring on the session bus (Debian's python3-secretstorage), one
                  item with the attributes application=tavoro-pos, kind=cloud-token;
  file            {CLOUD_DATA_DIR}/cloud-token, readable and writable by this user alone (0600);
  dpapi           Windows data protection: not on this computer, so every use fails.

Every opening logs which store is used; the token itself is never logged.
"""
import logging
import os

from django.conf import settings

log = logging.getLogger("till.token_store")

ATTRIBUTES = {"application": "tavoro-pos", "kind": "cloud-token"}
FILE_NAME = "cloud-token"


class TokenStoreError(Exception):
    """The store cannot be used; the text says why."""


class SecretServiceStore:
    name = "secret-service"

    def __init__(self):
        try:
            import secretstorage
            from jeepney.wrappers import DBusErrorResponse
        except ImportError as error:
            raise TokenStoreError(f"the secret-service token store needs python3-secretstorage: {error}") from None
        self._errors = (secretstorage.exceptions.SecretStorageException, DBusErrorResponse, OSError, KeyError)
        try:
            self._connection = secretstorage.dbus_init()
            self._collection = secretstorage.get_default_collection(self._connection)
            if self._collection.is_locked():
                self._collection.unlock()
            if self._collection.is_locked():
                raise TokenStoreError("the desktop keyring is locked")
        except self._errors as error:
            raise TokenStoreError(f"the desktop keyring cannot be used: {error}") from None

    def description(self):
        return "secret-service (the desktop keyring)"

    def save(self, token):
        try:
            self._collection.create_item("Tavoro POS cloud token", ATTRIBUTES, token.encode("utf-8"), replace=True)
        except self._errors as error:
            raise TokenStoreError(f"the desktop keyring refused the token: {error}") from None

    def load(self):
        try:
            for item in self._collection.search_items(ATTRIBUTES):
                return item.get_secret().decode("utf-8")
        except self._errors as error:
            raise TokenStoreError(f"the desktop keyring cannot be read: {error}") from None
        return None

    def close(self):
        self._connection.close()


class FileStore:
    name = "file"

    def __init__(self):
        if not settings.DATA_DIR:
            raise TokenStoreError("the file token store needs a data folder (CLOUD_DATA_DIR)")
        self.path = os.path.join(settings.DATA_DIR, FILE_NAME)

    def description(self):
        return f"file ({self.path})"

    def save(self, token):
        # Written beside under its final rights and renamed over, so it is never readable by others.
        part = self.path + ".part"
        try:
            descriptor = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(descriptor, "w", encoding="utf-8") as f:
                os.fchmod(f.fileno(), 0o600)
                f.write(token)
                f.flush()
                os.fsync(f.fileno())
            os.replace(part, self.path)
        except OSError as error:
            raise TokenStoreError(f"the token file cannot be written: {error.strerror}") from None

    def load(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None
        except OSError as error:
            raise TokenStoreError(f"the token file cannot be read: {error.strerror}") from None

    def close(self):
        pass


def open_token_store():
    kind = settings.TOKEN_STORE
    if kind == "secret-service":
        store = SecretServiceStore()
    elif kind == "file":
        store = FileStore()
    elif kind == "dpapi":
        raise TokenStoreError("the dpapi token store exists only on Windows")
    else:
        raise TokenStoreError(f"unknown token store {kind!r} (CLOUD_TOKEN_STORE)")
    log.info("token store: %s", store.description())
    return store
