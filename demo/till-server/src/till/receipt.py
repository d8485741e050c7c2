"""Receipts: a PDF of one sale, printed through the PDF printing program the shell names in
POS_PDF_PRINT_HELPER, with the command line the Windows till uses:
    {helper} -print-to-default -silent {file}.pdf

Each printed receipt stays as {POS_MEDIA_ROOT}/receipts/receipt-{sale}-{UTC time}-{random}.pdf,
the shop's copy.
"""
import datetime
import logging
import os
import secrets
import subprocess

from django.conf import settings
from reportlab.lib.pagesizes import A6
from reportlab.lib.units import mm
from reportlab.pdfgen import canvas

log = logging.getLogger("till.receipt")

PRINT_TIME_LIMIT = 60


class ReceiptError(Exception):
    """A receipt that could not be made or printed; the text is shown to the user."""


def receipt_lines(sale):
    def euros(cents):
        return f"{cents // 100}.{cents % 100:02d}"

    lines = [f"Tavoro POS - receipt {sale.id}", sale.created_at.strftime("%Y-%m-%d %H:%M UTC"), ""]
    for line in sale.lines.all():
        lines.append(f"{line.quantity} x {line.product.name}  {euros(line.quantity * line.price_cents)}")
    lines += ["", f"Total {euros(sale.total_cents())} EUR", f"Paid by {sale.get_payment_display().lower()}"]
    return lines


def write_receipt_pdf(sale, path):
    page = canvas.Canvas(path, pagesize=A6)
    page.setTitle(f"Receipt {sale.id}")
    page.setFont("Helvetica", 10)
    y = A6[1] - 12 * mm
    for text in receipt_lines(sale):
        page.drawString(8 * mm, y, text)
        y -= 5 * mm
    page.showPage()
    page.save()


def print_receipt(sale):
    """Writes the receipt's PDF and hands it to the printing program; returns the file's path."""
    helper = settings.PDF_PRINT_HELPER
    if not helper:
        raise ReceiptError("This till has no PDF printing program.")
    if not settings.MEDIA_ROOT:
        raise ReceiptError("This till has no media folder for its receipts.")
    folder = os.path.join(settings.MEDIA_ROOT, "receipts")
    os.makedirs(folder, exist_ok=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d-%H%M%S")
    path = os.path.join(folder, f"receipt-{sale.id}-{stamp}-{secrets.token_hex(3)}.pdf")
    write_receipt_pdf(sale, path)
    try:
        result = subprocess.run(
            [helper, "-print-to-default", "-silent", path],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=PRINT_TIME_LIMIT,
        )
    except OSError as error:
        log.error("receipt %d: the PDF printing program %s could not start: %s", sale.id, helper, error.strerror)
        raise ReceiptError(f"The PDF printing program could not start: {error.strerror}.") from None
    except subprocess.TimeoutExpired:
        log.error("receipt %d: the PDF printing program did not finish in %d s", sale.id, PRINT_TIME_LIMIT)
        raise ReceiptError("The PDF printing program did not finish.") from None
    reason = result.stderr.decode("utf-8", "replace").strip()
    if result.returncode != 0:
        log.error("receipt %d: not printed (exit %d): %s", sale.id, result.returncode, reason)
        raise ReceiptError(f"The receipt was not printed: {reason or 'no reason given'}")
    log.info("receipt %d: sent to the default printer (%s)", sale.id, os.path.basename(path))
    return path
