"""Tests of the demo till server, run the way the desktop shell runs it: the laid-out Python
runtime and app folder of the resource folder, an explicit minimal environment, a temporary
data folder, real SQLite (and PostgreSQL when TAVORO_TEST_PG_PORT is set), real HTTP.

Run: TILL_RESOURCE_DIR={build}/shell /usr/bin/python3 -B -m unittest -v test_till_server
"""
import datetime
import http.cookiejar
import http.server
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

RESOURCE_DIR = os.environ.get("TILL_RESOURCE_DIR", "")
PYTHON = os.path.join(RESOURCE_DIR, "python", "bin", "python3")
APP = os.path.join(RESOURCE_DIR, "app")
SECRET = "5e" * 32
TODAY = datetime.date.today().strftime("%Y%m%d")
READY_LIMIT = 60
PRINT_PDF = os.path.join(RESOURCE_DIR, "tools", "print-pdf")

if not os.path.isfile(os.path.join(APP, "manage.py")):
    sys.exit("TILL_RESOURCE_DIR must name the laid-out resource folder ({build}/shell)")
sys.path.insert(0, APP)
from src.database_url import DatabaseUrlError, parse_database_url  # noqa: E402


def installed_pg_dump():
    """The pg_dump the shell names when the release ships none: the newest PostgreSQL client's."""
    versions = []
    for name in os.listdir("/usr/lib/postgresql") if os.path.isdir("/usr/lib/postgresql") else []:
        program = os.path.join("/usr/lib/postgresql", name, "bin", "pg_dump")
        if re.fullmatch(r"\d+(\.\d+)*", name) and os.access(program, os.X_OK):
            versions.append((tuple(int(n) for n in name.split(".")), program))
    return max(versions)[1] if versions else os.path.join(RESOURCE_DIR, "tools", "pg", "pg_dump")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DataFolder:
    """A data folder laid out like the shell's, and the environment the shell gives children."""

    def __init__(self, database_url=None, restart_url="", secret=SECRET, token_store="file"):
        self.root = tempfile.mkdtemp(prefix="till-test-")
        for sub in ("logs", "backups", "media"):
            os.mkdir(os.path.join(self.root, sub))
        self.database = os.path.join(self.root, "pos.sqlite3")
        self.database_url = database_url or f"sqlite:///{self.database}"
        self.restart_url = restart_url
        self.secret = secret
        self.token_store = token_store
        # variables of the shell's own session that the shell passes on (HOME, the session bus)
        self.session = {}

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.root, name)

    def switch(self, name, content=""):
        with open(self.path(name), "w", encoding="utf-8", newline="") as f:
            f.write(content)

    def unswitch(self, name):
        os.remove(self.path(name))

    def environment(self, job):
        return {
            "PATH": "/usr/bin:/bin",
            "HOME": os.environ.get("HOME", "/root"),
            "LANG": "C.UTF-8",
            "DEBUG": "False",
            "SECRET_KEY": "k" * 128,
            "ALLOWED_HOSTS": "127.0.0.1,localhost",
            "POS_DATABASE_URL": self.database_url,
            "POS_DATABASE_CONFIG_FILE": self.path("database.json"),
            "POS_SHELL_RESTART_URL": self.restart_url,
            "CLOUD_DATA_DIR": self.root,
            "CLOUD_TOKEN_STORE": self.token_store,
            "POS_APP_VERSION": "0.5.9-test",
            "POS_LAUNCH_SECRET": self.secret,
            "POS_MEDIA_ROOT": self.path("media"),
            "POS_BACKUP_DIR": self.path("backups"),
            "POS_LOG_DIR": self.path("logs"),
            "POS_LOG_NAME": job,
            "POS_PRINT_DISPATCHER": "spool",
            "POS_PDF_PRINT_HELPER": PRINT_PDF,
            "POS_PG_DUMP": installed_pg_dump(),
            "POS_MACHINE_ID_FILE": self.path("machine-id"),
            "PYTHONDONTWRITEBYTECODE": "1",
            "PYTHONUNBUFFERED": "1",
            "PYTHONNOUSERSITE": "1",
        } | self.session

    def manage(self, job, *args, input=None):
        return subprocess.run(
            [PYTHON, "manage.py", *args],
            cwd=APP,
            env=self.environment(job),
            input=input,
            stdin=subprocess.DEVNULL if input is None else None,
            capture_output=True,
            timeout=120,
        )

    def migrate(self):
        return self.manage("migrate", "migrate", "--noinput")

    def start_server(self, port):
        log = open(self.path("logs/daphne.log"), "wb")
        try:
            return subprocess.Popen(
                [PYTHON, "-m", "daphne", "-v", "0", "-b", "127.0.0.1", "-p", str(port), "src.asgi:application"],
                cwd=APP,
                env=self.environment("pos"),
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
            )
        finally:
            log.close()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class Browser:
    """Cookies kept, redirects not followed, every answer (also 4xx/5xx) returned."""

    def __init__(self, port, cookies=None):
        self.base = f"http://127.0.0.1:{port}"
        self.cookies = cookies if cookies is not None else http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({}), urllib.request.HTTPCookieProcessor(self.cookies), NoRedirect()
        )

    def request(self, path, data=None, headers=None, timeout=10):
        body = urllib.parse.urlencode(data).encode() if data is not None else None
        request = urllib.request.Request(self.base + path, data=body, headers=headers or {})
        try:
            with self.opener.open(request, timeout=timeout) as answer:
                return answer.status, dict(answer.headers), answer.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, dict(error.headers), error.read().decode()

    def cookie(self, name):
        return next((c.value for c in self.cookies if c.name == name), None)

    def launch(self):
        status, headers, _ = self.request(f"/launch/?s={SECRET}")
        assert status == 302 and headers["Location"] == "/pos/", (status, headers)

    def post_form(self, path, data):
        self.request(path)  # the CSRF cookie comes with the form
        data = dict(data, csrfmiddlewaretoken=self.cookie("till_csrf"))
        return self.request(path, data=data, headers={"Referer": self.base + path})


def health(port, secret=SECRET, path="/healthz", timeout=5):
    return Browser(port).request(path, headers={"X-Launch-Secret": secret} if secret is not None else {}, timeout=timeout)


def wait_ready(process, port, secret=SECRET):
    deadline = time.monotonic() + READY_LIMIT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"the till server exited with {process.returncode}")
        try:
            if health(port, secret, timeout=2)[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError("the till server did not become ready")


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class DatabaseUrlTest(unittest.TestCase):
    def test_database_urls_are_read_into_django_settings(self):
        cases = [
            ("sqlite:///home/a b/pos.sqlite3", {"NAME": "/home/a b/pos.sqlite3"}),
            ("sqlite:////home/x%20y/pos#1.sqlite3", {"NAME": "/home/x%20y/pos#1.sqlite3"}),
            (
                "postgres://tavoro_pos:p%40ss%2Fw:rd@db1:5432/pos",
                {"USER": "tavoro_pos", "PASSWORD": "p@ss/w:rd", "HOST": "db1", "PORT": "5432", "NAME": "pos"},
            ),
            ("postgres://u:p@ss@10.0.0.2:6543/pos", {"PASSWORD": "p@ss", "HOST": "10.0.0.2", "PORT": "6543"}),
            ("postgres://u:p@::1:5432/pos", {"HOST": "::1", "PORT": "5432"}),
            ("postgres://u:p@[fe80::2]:5432/pos", {"HOST": "fe80::2"}),
        ]
        for url, expected in cases:
            with self.subTest(url=url):
                settings = parse_database_url(url)
                self.assertEqual({key: settings[key] for key in expected}, expected)

    def test_unusable_database_urls_are_refused_without_repeating_the_password(self):
        cases = [
            ("pos.sqlite3", "POS_DATABASE_URL is not a URL"),
            ("mysql://u:hunter2@h:1/pos", "POS_DATABASE_URL has an unsupported scheme: mysql"),
            ("sqlite://", "POS_DATABASE_URL names no SQLite file"),
            ("postgres://db1:5432/pos", "POS_DATABASE_URL names no database user"),
            ("postgres://u:hunter2@db1/pos", "POS_DATABASE_URL names no valid port"),
            ("postgres://u:hunter2@db1:0/pos", "POS_DATABASE_URL names no valid port"),
            ("postgres://u:hunter2@db1:5432/", "POS_DATABASE_URL names no database"),
        ]
        for url, text in cases:
            with self.subTest(url=url):
                with self.assertRaises(DatabaseUrlError) as caught:
                    parse_database_url(url)
                self.assertEqual(str(caught.exception), text)


class CommandTest(unittest.TestCase):
    def setUp(self):
        self.folder = DataFolder()
        self.addCleanup(self.folder.remove)

    def test_migration_creates_the_database_and_a_second_run_finds_it_current(self):
        first = self.folder.migrate()
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertIn(b"Applying till.0003_sale_payment... OK", first.stdout)
        second = self.folder.migrate()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn(b"No migrations to apply.", second.stdout)
        with sqlite3.connect(self.folder.database) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM till_sale").fetchone(), (3,))

    def test_migration_upgrades_an_older_schema(self):
        older = self.folder.manage("migrate", "migrate", "--noinput", "till", "0002")
        self.assertEqual(older.returncode, 0, older.stderr)
        upgrade = self.folder.migrate()
        self.assertEqual(upgrade.returncode, 0, upgrade.stderr)
        self.assertIn(b"Applying till.0003_sale_payment... OK", upgrade.stdout)
        self.assertNotIn(b"0002", upgrade.stdout)
        with sqlite3.connect(self.folder.database) as db:
            self.assertEqual(db.execute("SELECT DISTINCT payment FROM till_sale").fetchall(), [("cash",)])

    def test_failing_migration_explains_itself_on_both_streams_and_leaves_no_database(self):
        cases = [
            ({"demo-fail-migrate": "A"}, b"A", b"A"),
            ({"demo-fail-migrate": "A", "demo-fail-migrate-stderr": "B\r\n"}, b"A", b"B\r\n"),
            ({"demo-fail-migrate": ""}, b"the upgrade failed on purpose (demo-fail-migrate)\n",
             b"the upgrade failed on purpose (demo-fail-migrate)\n"),
        ]
        for files, stdout, stderr in cases:
            with self.subTest(files=files):
                for name, content in files.items():
                    self.folder.switch(name, content)
                result = self.folder.migrate()
                for name in files:
                    self.folder.unswitch(name)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, stdout, stderr))
                self.assertFalse(os.path.exists(self.folder.database))

    def test_damaging_migration_changes_the_database_file_before_it_fails(self):
        self.assertEqual(self.folder.migrate().returncode, 0)
        with open(self.folder.database, "rb") as f:
            before = f.read()
        self.folder.switch("demo-damage-migrate", "half done\n")
        result = self.folder.migrate()
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.endswith(b"half done\n"), result.stdout)
        self.assertEqual(result.stderr, b"half done\n")
        with open(self.folder.database, "rb") as f:
            self.assertNotEqual(f.read(), before)
        with sqlite3.connect(self.folder.database) as db:
            tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            self.assertNotIn("till_saleline", tables)
            self.assertEqual(db.execute("SELECT count(*) FROM till_product WHERE price_cents = 0").fetchone(), (1,))

    def test_daily_backup_is_written_once_a_day_beside_the_snapshots(self):
        self.assertEqual(self.folder.migrate().returncode, 0)
        name = f"till-backup-{TODAY}.json"
        first = self.folder.manage("backup", "backup_db", "--if-stale")
        self.assertEqual((first.returncode, first.stdout, first.stderr), (0, f"backup written: {name}\n".encode(), b""))
        second = self.folder.manage("backup", "backup_db", "--if-stale")
        self.assertEqual((second.returncode, second.stdout), (0, f"backup is current: {name}\n".encode()))
        self.assertEqual(os.listdir(self.folder.path("backups")), [name])
        with open(self.folder.path(f"backups/{name}"), encoding="utf-8") as f:
            models = {entry["model"] for entry in json.load(f)}
        self.assertEqual(models, {"till.product", "till.sale", "till.saleline"})
        forced = self.folder.manage("backup", "backup_db")
        self.assertEqual(forced.stdout, f"backup written: {name}\n".encode())

    def test_backup_switches_set_the_output_and_the_failure(self):
        self.assertEqual(self.folder.migrate().returncode, 0)
        cases = [
            ("demo-fail-backup", "disk full\r\n", 2, b"", b"disk full\r\n"),
            ("demo-fail-backup", "", 2, b"", b"backup failed on purpose (demo-fail-backup)\n"),
            ("demo-backup-message", "  all fine\n", 0, b"  all fine\n", b""),
        ]
        for name, content, code, stdout, stderr in cases:
            with self.subTest(name=name, content=content):
                self.folder.switch(name, content)
                result = self.folder.manage("backup", "backup_db", "--if-stale")
                self.folder.unswitch(name)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (code, stdout, stderr))

    def test_cloud_sync_runs_once_and_ends_with_the_chosen_exit_code(self):
        self.assertEqual(self.folder.migrate().returncode, 0)
        cases = [(None, 0), ("7", 7), ("", 3), ("segv", -11)]
        for content, code in cases:
            with self.subTest(content=content):
                if content is not None:
                    self.folder.switch("demo-cloud-sync-exit", content)
                result = self.folder.manage("cloud_sync", "cloud_sync")
                if content is not None:
                    self.folder.unswitch("demo-cloud-sync-exit")
                self.assertEqual(result.returncode, code, result.stderr)
        with open(self.folder.path("demo-cloud-sync-runs"), encoding="utf-8") as f:
            runs = f.read().splitlines()
        self.assertEqual(len(runs), len(cases))
        self.assertRegex(runs[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ sales=3$")
        with open(self.folder.path("logs/cloud_sync.log"), encoding="utf-8") as f:
            self.assertIn("cloud_sync: 3 sales checked; no cloud account (cloud.json), nothing to send", f.read())

    def test_commands_log_into_their_own_file_and_never_the_secrets(self):
        self.assertEqual(self.folder.migrate().returncode, 0)
        self.folder.manage("backup", "backup_db", "--if-stale")
        self.assertEqual(sorted(os.listdir(self.folder.path("logs"))), ["backup.log", "migrate.log"])
        for name in ("backup.log", "migrate.log"):
            with open(self.folder.path(f"logs/{name}"), encoding="utf-8") as f:
                text = f.read()
            self.assertNotIn(SECRET, text)
            self.assertNotIn("k" * 128, text)

    def test_server_refused_by_its_switch_exits_before_serving(self):
        self.folder.switch("demo-fail-server", "port in use\n")
        process = self.folder.start_server(free_port())
        self.assertEqual(process.wait(timeout=60), 3)
        with open(self.folder.path("logs/daphne.log"), "rb") as f:
            self.assertTrue(f.read().endswith(b"port in use\n"))


class ControlListener(http.server.BaseHTTPRequestHandler):
    """Stands in for the shell's restart listener and records what it was sent."""

    requests = []
    status = 200

    def do_POST(self):
        ControlListener.requests.append((self.command, self.path, self.headers.get("X-Launch-Secret")))
        self.send_response(ControlListener.status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


class ServerTest(unittest.TestCase):
    """One running till server, its switches flipped per request through the data folder."""

    @classmethod
    def setUpClass(cls):
        cls.listener = http.server.HTTPServer(("127.0.0.1", 0), ControlListener)
        threading.Thread(target=cls.listener.serve_forever, daemon=True).start()
        cls.folder = DataFolder(restart_url=f"http://127.0.0.1:{cls.listener.server_port}/restart")
        assert cls.folder.migrate().returncode == 0
        with open(cls.folder.path("machine-id"), "w", encoding="utf-8") as f:
            f.write("machine-42\n")
        cls.port = free_port()
        cls.process = cls.folder.start_server(cls.port)
        wait_ready(cls.process, cls.port)

    @classmethod
    def tearDownClass(cls):
        stop(cls.process)
        cls.listener.shutdown()
        cls.listener.server_close()
        cls.folder.remove()

    def setUp(self):
        ControlListener.requests = []
        ControlListener.status = 200

    def switch(self, name, content=""):
        self.folder.switch(name, content)
        self.addCleanup(self.folder.unswitch, name)

    def test_readiness_answers_200_only_with_the_launch_secret(self):
        cases = [(None, 403), ("", 403), ("wrong", 403), (SECRET.upper(), 403), (SECRET[:-1], 403), (SECRET, 200)]
        for secret, status in cases:
            with self.subTest(secret=secret):
                self.assertEqual(health(self.port, secret)[0], status)

    def test_slow_ready_switch_answers_503_while_it_lasts(self):
        self.switch("demo-slow-ready", "3600")
        self.assertEqual(health(self.port)[:1], (503,))
        self.assertEqual(health(self.port, "wrong")[0], 403)

    def test_redirect_switch_sends_the_probe_to_another_address_that_answers_200(self):
        self.switch("demo-redirect-health")
        status, headers, _ = health(self.port)
        self.assertEqual((status, headers["Location"]), (302, "/healthz/ready"))
        self.assertEqual(health(self.port, path="/healthz/ready")[0], 200)
        self.assertEqual(health(self.port, "wrong", path="/healthz/ready")[0], 403)

    def test_hang_switch_holds_the_answer_back(self):
        self.switch("demo-hang-health", "5")
        with self.assertRaises(OSError):
            health(self.port, timeout=0.5)

    def test_launch_with_the_secret_opens_the_till_page(self):
        browser = Browser(self.port)
        browser.launch()
        status, _, page = browser.request("/pos/")
        self.assertEqual(status, 200)
        self.assertIn('<small id="version">0.5.9-test</small>', page)
        self.assertIn("2 × Espresso, 1 × Croissant", page)
        self.assertIn('shell.invoke("update_status", {})', page)
        self.assertIn('href="/pos/database/"', page)

    def test_a_wrong_launch_secret_opens_nothing(self):
        for path in ("/launch/?s=wrong", "/launch/", f"/launch/?s={SECRET[:-1]}", f"/launch/?s={SECRET}0"):
            with self.subTest(path=path):
                browser = Browser(self.port)
                self.assertEqual(browser.request(path)[0], 403)
                self.assertEqual(browser.request("/pos/")[0], 403)

    def test_till_pages_need_the_launch_session_but_the_exit_page_does_not(self):
        browser = Browser(self.port)
        for path in ("/pos/", "/pos/database/"):
            with self.subTest(path=path):
                self.assertEqual(browser.request(path)[0], 403)
        status, _, page = browser.request("/pos/exit/")
        self.assertEqual(status, 200)
        self.assertIn('window.tavoroShell.invoke("app_quit", {})', page)

    def test_a_session_cookie_of_another_run_opens_nothing(self):
        other = DataFolder(secret="0" * 64)
        self.addCleanup(other.remove)
        self.assertEqual(other.migrate().returncode, 0)
        port = free_port()
        process = other.start_server(port)
        self.addCleanup(stop, process)
        wait_ready(process, port, other.secret)
        browser = Browser(self.port)
        browser.launch()
        # cookies on 127.0.0.1 are shared by all ports: the other run's server sees this one's
        self.assertEqual(Browser(port, browser.cookies).request("/pos/")[0], 403)
        self.assertEqual(browser.request("/pos/")[0], 200)

    def test_a_sale_rung_up_shows_on_the_till_page(self):
        browser = Browser(self.port)
        browser.launch()
        _, _, page = browser.request("/pos/")
        croissant = re.search(r'<option value="(\d+)">Croissant', page).group(1)
        status, headers, _ = browser.request(
            "/pos/sale/",
            data={"product": croissant, "quantity": "4", "payment": "card", "csrfmiddlewaretoken": browser.cookie("till_csrf")},
        )
        sale = re.fullmatch(r"/pos/\?sold=(\d+)", headers["Location"]).group(1)
        _, _, confirmation = browser.request(headers["Location"])
        self.assertIn(f'<p id="outcome">Sale {sale} was recorded.</p>', confirmation)
        self.assertIn("4 × Croissant</td><td>Card</td><td class=\"money\">7.60", confirmation)
        with open(self.folder.path("logs/pos.log"), encoding="utf-8") as f:
            self.assertIn(f"the till page confirms sale {sale}", f.read())
        # A number that names no sale confirms nothing.
        self.assertNotIn('id="outcome"', browser.request("/pos/?sold=99999")[2])

    def test_database_page_refuses_a_post_without_the_csrf_token(self):
        browser = Browser(self.port)
        browser.launch()
        browser.request("/pos/database/")
        status, _, _ = browser.request("/pos/database/", data={"action": "local"})
        self.assertEqual(status, 403)
        self.assertEqual(ControlListener.requests, [])

    def test_database_choices_are_written_and_the_shell_is_asked_to_restart(self):
        cases = [
            ({"action": "network", "host": " db1 ", "port": "5432"}, b'{"mode": "network", "host": "db1", "port": 5432}'),
            ({"action": "local"}, b'{"mode": "local"}'),
        ]
        for form, written in cases:
            with self.subTest(form=form):
                ControlListener.requests = []
                browser = Browser(self.port)
                browser.launch()
                status, _, page = browser.post_form("/pos/database/", form)
                self.assertEqual(status, 200)
                self.assertIn('<p id="outcome">The till is restarting…</p>', page)
                with open(self.folder.path("database.json"), "rb") as f:
                    self.assertEqual(f.read(), written)
                self.assertEqual(ControlListener.requests, [("POST", "/restart", SECRET)])

    def test_a_refused_restart_tells_the_user_to_restart_the_program(self):
        ControlListener.status = 403
        browser = Browser(self.port)
        browser.launch()
        _, _, page = browser.post_form("/pos/database/", {"action": "local"})
        self.assertIn("The program refused the restart; restart the program to apply.", page)

    def test_unusable_server_entries_are_refused_and_nothing_is_written(self):
        cases = [("", "5432"), ("db 1", "5432"), ("db1", "0"), ("db1", "65536"), ("db1", "-1"), ("db1", "54x")]
        with open(self.folder.path("database.json"), "wb") as f:
            f.write(b'{"mode": "local"}')
        for host, port in cases:
            with self.subTest(host=host, port=port):
                browser = Browser(self.port)
                browser.launch()
                status, _, page = browser.post_form("/pos/database/", {"action": "network", "host": host, "port": port})
                self.assertEqual(status, 400)
                self.assertIn('class="error"', page)
        with open(self.folder.path("database.json"), "rb") as f:
            self.assertEqual(f.read(), b'{"mode": "local"}')
        self.assertEqual(ControlListener.requests, [])

    def test_start_over_needs_a_confirmation_and_then_leaves_the_marker(self):
        browser = Browser(self.port)
        browser.launch()
        status, _, _ = browser.post_form("/pos/database/", {"action": "start_over"})
        self.assertEqual(status, 400)
        self.assertFalse(os.path.exists(self.folder.path("start-over")))
        status, _, _ = browser.post_form("/pos/database/", {"action": "start_over", "confirm": "yes"})
        self.addCleanup(os.remove, self.folder.path("start-over"))
        self.assertEqual(status, 200)
        self.assertTrue(os.path.exists(self.folder.path("start-over")))
        self.assertEqual(ControlListener.requests, [("POST", "/restart", SECRET)])

    def test_database_page_shows_the_machine_and_the_current_database(self):
        browser = Browser(self.port)
        browser.launch()
        _, _, page = browser.request("/pos/database/")
        self.assertIn("The till now uses this machine&#x27;s own database.", page)
        self.assertIn("<code>machine-42</code>", page)


class NoRestartAddressTest(unittest.TestCase):
    def test_without_a_restart_address_the_user_is_told_to_restart_the_program(self):
        folder = DataFolder(restart_url="")
        self.addCleanup(folder.remove)
        self.assertEqual(folder.migrate().returncode, 0)
        port = free_port()
        process = folder.start_server(port)
        self.addCleanup(stop, process)
        wait_ready(process, port)
        browser = Browser(port)
        browser.launch()
        _, _, page = browser.post_form("/pos/database/", {"action": "network", "host": "db1", "port": "5433"})
        self.assertIn('<p id="outcome">Saved; restart the program to apply.</p>', page)


@unittest.skipUnless(os.environ.get("TAVORO_TEST_PG_PORT"), "PostgreSQL is not running (TAVORO_TEST_PG_PORT unset)")
class PostgresTest(unittest.TestCase):
    def test_migration_backup_and_sync_work_on_a_database_server(self):
        password = urllib.parse.quote(os.environ.get("TAVORO_TEST_PG_PASSWORD", ""), safe="")
        url = f"postgres://tavoro_pos:{password}@127.0.0.1:{os.environ['TAVORO_TEST_PG_PORT']}/pos"
        folder = DataFolder(database_url=url)
        self.addCleanup(folder.remove)
        for _ in range(2):
            result = folder.migrate()
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"No migrations to apply.", result.stdout)
        backup = folder.manage("backup", "backup_db", "--if-stale")
        self.assertEqual(backup.stdout, f"backup written: till-backup-{TODAY}.json\n".encode(), backup.stderr)
        self.assertEqual(folder.manage("cloud_sync", "cloud_sync").returncode, 0)
        self.assertFalse(os.path.exists(folder.database))


    def test_the_database_server_is_dumped_with_pg_dump_from_the_database_page(self):
        password = urllib.parse.quote(os.environ.get("TAVORO_TEST_PG_PASSWORD", ""), safe="")
        url = f"postgres://tavoro_pos:{password}@127.0.0.1:{os.environ['TAVORO_TEST_PG_PORT']}/pos"
        folder = DataFolder(database_url=url)
        self.addCleanup(folder.remove)
        self.assertEqual(folder.migrate().returncode, 0)
        browser = start_till(self, folder)
        self.assertIn('value="dump">Dump database</button>', browser.request("/pos/database/")[2])
        status, _, page = browser.post_form("/pos/database/", {"action": "dump"})
        self.assertEqual(status, 200, page)
        dumps = [name for name in os.listdir(folder.path("backups")) if name.endswith(".pgdump")]
        self.assertEqual(len(dumps), 1, os.listdir(folder.path("backups")))
        self.assertRegex(dumps[0], r"^till-dump-\d{8}-\d{6}\.pgdump$")
        self.assertIn(f'<p id="outcome">The database was dumped into {dumps[0]}.</p>', page)
        with open(folder.path("backups/" + dumps[0]), "rb") as f:
            self.assertEqual(f.read(5), b"PGDMP")  # pg_dump's custom format
        self.assertNotIn(os.environ.get("TAVORO_TEST_PG_PASSWORD", "-"), read_logs(folder))


def start_till(test, folder):
    """Starts the migrated folder's server for the test; returns a browser with a launch session."""
    port = free_port()
    process = folder.start_server(port)
    test.addCleanup(stop, process)
    wait_ready(process, port)
    browser = Browser(port)
    browser.launch()
    return browser


def read_logs(folder):
    text = ""
    for name in os.listdir(folder.path("logs")):
        with open(folder.path("logs/" + name), encoding="utf-8", errors="replace") as f:
            text += f.read()
    return text


class LocalDumpTest(unittest.TestCase):
    def test_this_machines_database_is_not_dumped_with_pg_dump(self):
        folder = DataFolder()
        self.addCleanup(folder.remove)
        self.assertEqual(folder.migrate().returncode, 0)
        browser = start_till(self, folder)
        self.assertNotIn("Dump database</button>", browser.request("/pos/database/")[2])
        status, _, page = browser.post_form("/pos/database/", {"action": "dump"})
        self.assertEqual(status, 400)
        self.assertIn(
            "Only a database server is dumped here; this machine&#x27;s own database is backed up by the program.", page
        )
        self.assertEqual([n for n in os.listdir(folder.path("backups")) if "dump" in n], [])


@unittest.skipUnless(
    os.environ.get("TAVORO_TEST_CUPS_SERVER") and os.access(PRINT_PDF, os.X_OK),
    "no private CUPS server (scripts/test-services.sh) or print-pdf is not built",
)
class PrintReceiptTest(unittest.TestCase):
    """Receipts through the real print-pdf into a private cupsd whose default printer is cups-pdf."""

    def start(self, cups_server):
        folder = DataFolder()
        self.addCleanup(folder.remove)
        self.assertEqual(folder.migrate().returncode, 0)
        # The till's user points its CUPS clients at the print server in ~/.cups/client.conf.
        home = folder.path("home")
        os.makedirs(os.path.join(home, ".cups"))
        with open(os.path.join(home, ".cups", "client.conf"), "w", encoding="utf-8") as f:
            f.write(f"ServerName {cups_server}\n")
        folder.session["HOME"] = home
        browser = start_till(self, folder)
        page = browser.request("/pos/")[2]
        sale = re.search(r'action="/pos/sale/(\d+)/print/"', page).group(1)
        return folder, browser, sale

    def print_receipt(self, browser, sale):
        return browser.request(f"/pos/sale/{sale}/print/", data={"csrfmiddlewaretoken": browser.cookie("till_csrf")})

    def test_a_printed_receipt_comes_out_of_the_default_printer_with_its_text(self):
        folder, browser, sale = self.start(os.environ["TAVORO_TEST_CUPS_SERVER"])
        status, _, page = self.print_receipt(browser, sale)
        self.assertEqual(status, 200, page)
        self.assertIn(f'<p id="outcome">Receipt {sale} was sent to the printer.</p>', page)
        receipts = os.listdir(folder.path("media/receipts"))
        self.assertEqual(len(receipts), 1)
        # cups-pdf names its file after the job's title, the receipt's file name.
        stem = receipts[0][: -len(".pdf")]
        printed = None
        deadline = time.monotonic() + 60
        while printed is None and time.monotonic() < deadline:
            output = os.environ["TAVORO_TEST_CUPS_OUTPUT"]
            found = [n for n in os.listdir(output) if n.startswith(stem)] if os.path.isdir(output) else []
            printed = os.path.join(output, found[0]) if found else None
            time.sleep(0.2)
        self.assertIsNotNone(printed, f"cups-pdf wrote no file for {stem}")
        self.addCleanup(os.remove, printed)
        # cups-pdf writes the file in place: its text is complete once it can be read.
        text = ""
        while f"Tavoro POS - receipt {sale}" not in text and time.monotonic() < deadline:
            time.sleep(0.2)
            text = subprocess.run(["pdftotext", printed, "-"], capture_output=True).stdout.decode()
        self.assertIn(f"Tavoro POS - receipt {sale}", text)
        self.assertRegex(text, r"Total \d+\.\d\d EUR")
        self.assertIn(f"receipt {sale}: sent to the default printer ({receipts[0]})", read_logs(folder))

    def test_a_till_without_a_default_printer_says_so(self):
        _, browser, sale = self.start(os.environ["TAVORO_TEST_CUPS_EMPTY_SERVER"])
        status, _, page = self.print_receipt(browser, sale)
        self.assertEqual(status, 503)
        self.assertIn('<p id="outcome" class="error">The receipt was not printed: print-pdf: no default printer</p>', page)


def start_keyring(test):
    """A private session bus with gnome-keyring's Secret Service, its keyring unlocked; returns the bus address."""
    folder = tempfile.mkdtemp(prefix="till-keyring-")
    test.addCleanup(shutil.rmtree, folder, True)
    os.makedirs(os.path.join(folder, "home"))
    os.makedirs(os.path.join(folder, "run"), mode=0o700)
    address = f"unix:path={folder}/bus"
    environment = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(folder, "home"),
                   "XDG_RUNTIME_DIR": os.path.join(folder, "run"), "DBUS_SESSION_BUS_ADDRESS": address}
    bus = subprocess.Popen(["dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork", f"--address={address}"],
                           env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(stop, bus)
    # A password on standard input creates and unlocks the login keyring without a prompt.
    keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"],
                               env=environment, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(stop, keyring)
    keyring.stdin.write(b"tavoro")
    keyring.stdin.close()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        answer = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                                env=environment, capture_output=True)
        if b"boolean true" in answer.stdout:
            return address
        time.sleep(0.1)
    test.fail("gnome-keyring's Secret Service did not come up")


class TokenStoreTest(unittest.TestCase):
    TOKEN = "cloud-token-7f3a9c"

    def folder(self, store):
        folder = DataFolder(token_store=store)
        self.addCleanup(folder.remove)
        self.assertEqual(folder.migrate().returncode, 0)
        folder.switch("cloud.json", '{"account": "shop-1"}')
        return folder

    def test_the_file_store_keeps_the_token_for_this_user_alone(self):
        folder = self.folder("file")
        stored = folder.manage("pos", "cloud_token", input=self.TOKEN.encode())
        self.assertEqual((stored.returncode, stored.stdout), (0, b"cloud token stored: file\n"), stored.stderr)
        self.assertEqual(os.stat(folder.path("cloud-token")).st_mode & 0o777, 0o600)
        with open(folder.path("cloud-token"), encoding="utf-8") as f:
            self.assertEqual(f.read(), self.TOKEN)
        self.assertEqual(folder.manage("cloud_sync", "cloud_sync").returncode, 0)
        logs = read_logs(folder)
        self.assertIn(f"token store: file ({folder.path('cloud-token')})", logs)
        self.assertIn("cloud_sync: a cloud token is stored", logs)
        self.assertNotIn(self.TOKEN, logs)

    def test_the_windows_store_is_refused_here(self):
        folder = self.folder("dpapi")
        stored = folder.manage("pos", "cloud_token", input=self.TOKEN.encode())
        self.assertEqual((stored.returncode, stored.stderr),
                         (2, b"cloud token not stored: the dpapi token store exists only on Windows\n"))

    @unittest.skipUnless(shutil.which("dbus-daemon") and shutil.which("gnome-keyring-daemon"),
                         "dbus-daemon or gnome-keyring is not installed")
    def test_the_secret_service_store_keeps_the_token_in_the_desktop_keyring(self):
        address = start_keyring(self)
        folder = self.folder("secret-service")
        folder.session["DBUS_SESSION_BUS_ADDRESS"] = address
        stored = folder.manage("pos", "cloud_token", input=self.TOKEN.encode())
        self.assertEqual((stored.returncode, stored.stdout), (0, b"cloud token stored: secret-service\n"), stored.stderr)
        self.assertFalse(os.path.exists(folder.path("cloud-token")))
        # Read back from the keyring by another client of the same bus.
        found = subprocess.run(
            ["/usr/bin/python3", "-c",
             "import secretstorage; c = secretstorage.get_default_collection(secretstorage.dbus_init()); "
             "print([i.get_secret().decode() for i in c.search_items({'application': 'tavoro-pos', 'kind': 'cloud-token'})])"],
            env={"PATH": "/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS": address}, capture_output=True)
        self.assertEqual(found.stdout.decode().strip(), f"['{self.TOKEN}']", found.stderr)
        self.assertEqual(folder.manage("cloud_sync", "cloud_sync").returncode, 0)
        logs = read_logs(folder)
        self.assertIn("token store: secret-service (the desktop keyring)", logs)
        self.assertIn("cloud_sync: a cloud token is stored", logs)
        self.assertNotIn(self.TOKEN, logs)


if __name__ == "__main__":
    unittest.main()
