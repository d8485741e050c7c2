"""A loopback HTTPS server for the update tests and the download benchmark.

usage: https_server.py CERT KEY FOLDER [PORT]
Listens on PORT (by default a free one), prints the port on its first line, then serves until killed. Every request path is
appended to FOLDER/requests.log. Paths:
  /files/NAME                 the file FOLDER/NAME with its Content-Length
  /pos/latest.json            the file FOLDER/latest.json (a release endpoint)
  /gzip/NAME                  the file gzip-encoded (Content-Encoding: gzip)
  /bare/NAME                  the file, or 400 when the request names headers beyond
                              Host, User-Agent, Accept and Connection (the hop-by-hop
                              header WinHTTP always sends)
  /short/N/NAME               the first N bytes of the file without a length, then a clean close
  /stall/N/NAME               a full Content-Length, the first N bytes, then silence
  /status/CODE                an empty answer with that status
  /redirect/K/REST            K redirects, then /REST
  /location/TARGET            a redirect to TARGET (percent-encoded: any URL, also plain http)
"""
import gzip
import http.server
import shutil
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from pathlib import Path

FOLDER = Path(sys.argv[3])
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOG_LOCK, open(FOLDER / 'requests.log', 'a') as log:
            log.write(self.path + '\n')
        parts = self.path.split('/')[1:]
        kind = parts[0]
        if kind == 'files':
            self.send_file(FOLDER / parts[1])
        elif self.path == '/pos/latest.json':
            self.send_file(FOLDER / 'latest.json')
        elif kind == 'bare':
            extra = sorted(set(k.lower() for k in self.headers.keys()) - {'host', 'user-agent', 'accept', 'connection'})
            if extra:
                self.send_response(400, 'extra headers: ' + ', '.join(extra))
                self.send_header('Content-Length', '0')
                self.end_headers()
            else:
                self.send_file(FOLDER / parts[1])
        elif kind == 'gzip':
            body = gzip.compress((FOLDER / parts[1]).read_bytes())
            self.send_response(200)
            self.send_header('Content-Encoding', 'gzip')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif kind == 'short':
            body = (FOLDER / parts[2]).read_bytes()[:int(parts[1])]
            self.send_response(200)
            self.send_header('Connection', 'close')
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        elif kind == 'stall':
            body = (FOLDER / parts[2]).read_bytes()
            self.send_response(200)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body[:int(parts[1])])
            self.wfile.flush()
            time.sleep(3600)
        elif kind == 'status':
            self.send_response(int(parts[1]))
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif kind == 'location':
            self.send_response(302)
            self.send_header('Location', urllib.parse.unquote(parts[1]))
            self.send_header('Content-Length', '0')
            self.end_headers()
        elif kind == 'redirect':
            count = int(parts[1])
            rest = '/'.join(parts[2:])
            self.send_response(302)
            self.send_header('Location', f'/redirect/{count - 1}/{rest}' if count > 1 else '/' + rest)
            self.send_header('Content-Length', '0')
            self.end_headers()
        else:
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()

    def send_file(self, path):
        try:
            file = open(path, 'rb')
        except OSError:
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        with file:
            size = path.stat().st_size
            self.send_response(200)
            self.send_header('Content-Length', str(size))
            self.end_headers()
            shutil.copyfileobj(file, self.wfile, 1 << 20)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(('127.0.0.1', int(sys.argv[4]) if len(sys.argv) > 4 else 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
