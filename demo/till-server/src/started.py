"""The moment this process loaded the till server; readiness switches count from here."""
import time

STARTED = time.monotonic()
