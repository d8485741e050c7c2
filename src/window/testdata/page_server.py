#!/usr/bin/env python3
"""The till-page stand-in for the window shell's integration test and benchmark: serves a
page that calls the page bridge from its own origin and from a sandboxed frame (/main.html),
a page with a frame from an https address elsewhere, like a payment widget (/widget.html),
a file that asks to be saved (/export/sales.csv), and a copy of the start page that reports
its first paint (/bench.html). Prints every report
POSTed to /report as one line "report <json>", "painted" for /painted, and "port <n>" once
listening."""

import http.server
import sys
import threading

OUTPUT = threading.Lock()


def say(line):
    with OUTPUT:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

MAIN = """<!doctype html><meta charset="utf-8"><title>till</title>
<script>
async function attempt(command, args) {
  try { return { command: command, ok: await window.tavoroShell.invoke(command, args || {}) }; }
  catch (error) { return { command: command, error: String(error) }; }
}
async function run(where) {
  const results = [];
  for (const command of ['update_status', 'computer_fonts', 'app_version', 'window_close', 'window_is_fullscreen']) {
    results.push(await attempt(command, { from: where }));
  }
  results.push(await attempt('opener_open_url', { url: 'file:///etc/passwd' }));
  await fetch('/report', { method: 'POST', mode: 'no-cors', body: JSON.stringify({ where: where, results: results }) });
}
window.addEventListener('load', function () { run(FRAME ? 'frame' : 'page'); });
</script>
<body style="background:#2a6">till page</body>
"""

# The start page's look; reports to /painted once the first frame with it has been drawn.
BENCH = """<!doctype html><meta charset="utf-8"><title>Tavoro POS</title>
<style>html,body{height:100%;margin:0}body{background:#111;color:#eee;font-family:"Segoe UI",sans-serif;
display:flex;align-items:center;justify-content:center}</style>
<div id="msg">Starting Tavoro POS&hellip;</div>
<script>requestAnimationFrame(function () { requestAnimationFrame(function () {
  fetch('/painted', { method: 'POST', mode: 'no-cors', body: '' }); }); });</script>
"""

FRAME_PAGE = MAIN.replace("FRAME ?", "true ?")
TOP_PAGE = MAIN.replace("FRAME ?", "false ?").replace(
    "<body style=\"background:#2a6\">till page</body>",
    "<body style=\"background:#2a6\">till page<iframe sandbox=\"allow-scripts\" src=\"/frame.html\"></iframe></body>")


# The frame's host is under the reserved .invalid name: nothing is ever fetched from it.
WIDGET_PAGE = """<!doctype html><meta charset="utf-8"><title>till</title>
<body style="background:#2a6">till page<iframe src="https://widget.invalid/pay"></iframe>
<script>window.addEventListener('load', function () {
  fetch('/report', { method: 'POST', mode: 'no-cors', body: JSON.stringify({ where: 'widget', results: [] }) });
});</script></body>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_text(self, status, text, kind="text/html; charset=utf-8"):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/main.html":
            self.send_text(200, TOP_PAGE)
        elif path == "/bench.html":
            self.send_text(200, BENCH)
        elif path == "/widget.html":
            self.send_text(200, WIDGET_PAGE)
        elif path == "/frame.html":
            self.send_text(200, FRAME_PAGE)
        elif path == "/export/sales.csv":
            body = b"date,total\n2026-12-14,10.00\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/csv")
            self.send_header("Content-Disposition", 'attachment; filename="sales.csv"')
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_text(404, "not found", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        if self.path == "/report":
            say("report " + body.replace("\n", " "))
        elif self.path == "/painted":
            say("painted")
        self.send_text(204, "")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    say("port %d" % server.server_address[1])
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
