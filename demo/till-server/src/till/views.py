"""The till's pages: readiness probe, launch, till page, exit page and Database page.

Only a browser that came through /launch/?s={launch secret} in this run gets a launch
session; every till page but the exit page requires it.
"""
import asyncio
import functools
import hashlib
import hmac
import json
import logging
import os
import re
import time
import urllib.error
import urllib.request

from asgiref.sync import sync_to_async
from django.conf import settings
from django.db import connection, transaction
from django.http import HttpResponse, HttpResponseRedirect
from django.shortcuts import redirect, render
from django.urls import reverse
from django.utils import timezone
from django.views.decorators.cache import never_cache
from django.views.decorators.http import require_GET, require_http_methods, require_POST

from src import switches
from src.started import STARTED
from src.till.database_dump import DumpError, dump_database
from src.till.models import Product, Sale, SaleLine
from src.till.receipt import ReceiptError, print_receipt

log = logging.getLogger("till")

HOST = re.compile(r"^[A-Za-z0-9._:\[\]-]{1,253}$")
LOCAL_CHOICE = {"mode": "local"}


def secret_matches(candidate):
    """Constant-time comparison with this run's launch secret; an empty secret matches nothing."""
    expected = settings.LAUNCH_SECRET
    if not expected or not candidate:
        return False
    return hmac.compare_digest(candidate.encode("utf-8"), expected.encode("utf-8"))


@functools.lru_cache(maxsize=None)
def launch_tag():
    # Bound to this run's launch secret, so a cookie from an earlier run opens nothing.
    return hmac.new(settings.SECRET_KEY.encode(), b"launch:" + settings.LAUNCH_SECRET.encode(), hashlib.sha256).hexdigest()


def forbidden(request, reason):
    return render(request, "till/forbidden.html", {"reason": reason}, status=403)


def launch_required(view):
    @functools.wraps(view)
    def wrapper(request, *args, **kwargs):
        tag = request.session.get("launch", "")
        if not settings.LAUNCH_SECRET or not hmac.compare_digest(str(tag), launch_tag()):
            return forbidden(request, "Open the till from the Tavoro POS program.")
        return view(request, *args, **kwargs)

    return wrapper


# --- readiness -------------------------------------------------------------------------------


def _database_answers():
    try:
        connection.ensure_connection()
        return True
    except Exception as error:
        log.warning("readiness: the database does not answer: %s", error)
        return False
    finally:
        connection.close()


def _plain(text, status=200):
    response = HttpResponse(text, status=status, content_type="text/plain")
    response["Cache-Control"] = "no-store"
    return response


async def _readiness(request):
    if not secret_matches(request.headers.get("X-Launch-Secret", "")):
        return _plain("forbidden\n", 403)
    hang = switches.number("demo-hang-health", 3600)
    if hang:
        await asyncio.sleep(hang)
    slow = switches.number("demo-slow-ready", 0)
    if slow and time.monotonic() - STARTED < slow:
        return _plain("starting\n", 503)
    if not await sync_to_async(_database_answers)():
        return _plain("database unavailable\n", 503)
    return _plain("ok\n")


# never_cache cannot wrap coroutines in this Django version; _plain sets no-store itself.
async def healthz(request):
    if switches.read("demo-redirect-health") is not None:
        return HttpResponseRedirect("/healthz/ready")
    return await _readiness(request)


async def healthz_ready(request):
    return await _readiness(request)


# --- launch and the till page ----------------------------------------------------------------


@never_cache
@require_GET
def launch(request):
    if not secret_matches(request.GET.get("s", "")):
        log.warning("launch: refused a wrong launch secret")
        return forbidden(request, "This address is not valid any more. Open the till from the Tavoro POS program.")
    request.session.cycle_key()
    request.session["launch"] = launch_tag()
    log.info("launch: the till page was opened")
    return redirect("till")


def root(request):
    return redirect("till")


def euros(cents):
    return f"{cents // 100}.{cents % 100:02d}"


def render_till(request, outcome=None, status=200):
    sales = []
    for sale in Sale.objects.prefetch_related("lines__product")[:10]:
        lines = [f"{line.quantity} × {line.product.name}" for line in sale.lines.all()]
        sales.append(
            {
                "id": sale.id,
                "created_at": sale.created_at,
                "payment": sale.get_payment_display(),
                "lines": ", ".join(lines),
                "total": euros(sale.total_cents()),
            }
        )
    products = [{"id": p.id, "name": p.name, "price": euros(p.price_cents)} for p in Product.objects.all()]
    return render(
        request,
        "till/till.html",
        {
            "version": settings.APP_VERSION,
            "sales": sales,
            "products": products,
            "payments": Sale.PAYMENTS,
            "outcome": outcome,
        },
        status=status,
    )


@never_cache
@require_GET
@launch_required
def till(request):
    # After a sale the page confirms it by its number (the redirect of ring_up names it).
    sold = request.GET.get("sold", "")
    if sold.isdigit() and Sale.objects.filter(pk=int(sold)).exists():
        log.info("the till page confirms sale %s", sold)
        return render_till(request, {"error": False, "text": f"Sale {int(sold)} was recorded."})
    return render_till(request)


@require_POST
@launch_required
def ring_up(request):
    try:
        product = Product.objects.get(pk=int(request.POST.get("product", "")))
        quantity = int(request.POST.get("quantity", "1"))
    except (ValueError, Product.DoesNotExist):
        return HttpResponse("unknown product or quantity\n", status=400, content_type="text/plain")
    payment = request.POST.get("payment", Sale.CASH)
    if not 1 <= quantity <= 99 or payment not in dict(Sale.PAYMENTS):
        return HttpResponse("unknown product or quantity\n", status=400, content_type="text/plain")
    with transaction.atomic():
        sale = Sale.objects.create(created_at=timezone.now(), payment=payment)
        SaleLine.objects.create(sale=sale, product=product, quantity=quantity, price_cents=product.price_cents)
    log.info("sale %d: %d × %s", sale.id, quantity, product.name)
    return redirect(f"{reverse('till')}?sold={sale.id}")


@never_cache
@require_POST
@launch_required
def print_sale_receipt(request, sale_id):
    try:
        sale = Sale.objects.prefetch_related("lines__product").get(pk=sale_id)
    except Sale.DoesNotExist:
        return HttpResponse("unknown sale\n", status=404, content_type="text/plain")
    try:
        print_receipt(sale)
    except ReceiptError as error:
        return render_till(request, {"error": True, "text": str(error)}, status=503)
    return render_till(request, {"error": False, "text": f"Receipt {sale.id} was sent to the printer."})


@never_cache
@require_GET
def exit_page(request):
    # Open without a launch session: the tray's Exit must always be able to end the till.
    return render(request, "till/exit.html")


# --- Database page ---------------------------------------------------------------------------


def read_choice():
    try:
        with open(settings.DATABASE_CONFIG_FILE, encoding="utf-8") as f:
            choice = json.load(f)
    except (OSError, ValueError):
        return LOCAL_CHOICE
    if not isinstance(choice, dict) or choice.get("mode") != "network":
        return LOCAL_CHOICE
    return choice


def write_choice(choice):
    # Written beside and renamed over, so the shell never reads a half-written file.
    path = settings.DATABASE_CONFIG_FILE
    part = path + ".part"
    with open(part, "w", encoding="utf-8") as f:
        f.write(json.dumps(choice))
        f.flush()
        os.fsync(f.fileno())
    os.replace(part, path)


def machine_id():
    try:
        with open(settings.MACHINE_ID_FILE, encoding="utf-8") as f:
            return f.read().strip()
    except (OSError, ValueError):
        return ""


def current_database():
    db = settings.DATABASES["default"]
    if connection.vendor == "sqlite":
        return "this machine's own database"
    return f"the database server {db['HOST']}:{db['PORT']}"


def ask_shell_to_restart():
    """POSTs /restart to the shell; the answer is the sentence shown to the user."""
    url = settings.SHELL_RESTART_URL
    if not url:
        return "Saved; restart the program to apply."
    if not url.startswith("http://127.0.0.1:"):
        log.warning("restart: the restart address is not on this computer; not sent")
        return "Saved; restart the program to apply."
    request = urllib.request.Request(url, data=b"", method="POST", headers={"X-Launch-Secret": settings.LAUNCH_SECRET})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=5) as answer:
            status = answer.status
    except urllib.error.HTTPError as error:
        status = error.code
    except (urllib.error.URLError, OSError) as error:
        log.warning("restart: the program did not answer: %s", getattr(error, "reason", error))
        return "The program did not answer; restart the program to apply."
    if status != 200:
        log.warning("restart: the program refused the restart with status %d", status)
        return "The program refused the restart; restart the program to apply."
    log.info("restart: the program is restarting the till")
    return "The till is restarting…"


def parse_server(post):
    host = post.get("host", "").strip()
    port = post.get("port", "").strip()
    if not HOST.match(host):
        return None, "Enter the database server's name or address."
    if not port.isdigit() or not 1 <= int(port) <= 65535:
        return None, "Enter a port from 1 to 65535."
    return {"mode": "network", "host": host, "port": int(port)}, None


@never_cache
@require_http_methods(["GET", "POST"])
@launch_required
def database(request):
    error = None
    outcome = None
    status = None
    if request.method == "POST" and not (settings.DATA_DIR and settings.DATABASE_CONFIG_FILE):
        error = "This till has no data folder, so the choice cannot be saved."
    elif request.method == "POST":
        action = request.POST.get("action")
        if action == "local":
            write_choice(LOCAL_CHOICE)
            log.info("database: this machine's own database was chosen")
            return render(request, "till/restarting.html", {"outcome": ask_shell_to_restart()})
        if action == "network":
            choice, error = parse_server(request.POST)
            if choice:
                write_choice(choice)
                log.info("database: the database server %s:%d was chosen", choice["host"], choice["port"])
                return render(request, "till/restarting.html", {"outcome": ask_shell_to_restart()})
        elif action == "dump":
            try:
                name = dump_database()
            except DumpError as dump_error:
                error = str(dump_error)
                # the request was fine when a database server is in use: the dump itself failed
                status = 500 if connection.vendor == "postgresql" else 400
            else:
                outcome = f"The database was dumped into {name}."
        elif action == "start_over":
            if request.POST.get("confirm") != "yes":
                error = "Tick the box to confirm that this machine's till data may be wiped."
            else:
                with open(os.path.join(settings.DATA_DIR, "start-over"), "a", encoding="utf-8"):
                    pass
                log.info("database: a start over was asked for")
                return render(request, "till/restarting.html", {"outcome": ask_shell_to_restart()})
        else:
            error = "Choose what to do."
    choice = read_choice()
    return render(
        request,
        "till/database.html",
        {
            "error": error,
            "current": current_database(),
            "outcome": outcome,
            "server_in_use": connection.vendor == "postgresql",
            "network": choice.get("mode") == "network",
            "host": choice.get("host", "") if isinstance(choice.get("host", ""), str) else "",
            "port": choice.get("port", "") if isinstance(choice.get("port", ""), int) else "",
            "machine_id": machine_id(),
        },
        status=status or (400 if error else 200),
    )
