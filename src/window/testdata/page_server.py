#!/usr/bin/env python3
"""The till-page stand-in for the window shell's integration test: serves a page that calls
the page bridge from its own origin and from a sandboxed frame, and prints every report the
pages POST to /report as one line "report <json>". Prints "port <n>" once listening."""

import http.server
import sys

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

FRAME_PAGE = MAIN.replace("FRAME ?", "true ?")
TOP_PAGE = MAIN.replace("FRAME ?", "false ?").replace(
    "<body style=\"background:#2a6\">till page</body>",
    "<body style=\"background:#2a6\">till page<iframe sandbox=\"allow-scripts\" src=\"/frame.html\"></iframe></body>")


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
        elif path == "/frame.html":
            self.send_text(200, FRAME_PAGE)
        else:
            self.send_text(404, "not found", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        if self.path == "/report":
            print("report " + body.replace("\n", " "), flush=True)
        self.send_text(204, "")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("port %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
