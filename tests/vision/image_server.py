#!/usr/bin/env python3
"""The web fixture of the image fetch tests, on 127.0.0.1 and a free port.

Prints "PORT" on its first line, then serves until killed (over TLS with the
certificate and key given as second and third arguments):
  /img.png      the file given as first argument
  /missing      404
  /big          10,485,761 bytes
  /loop         302 to itself
  /drip         a body sent one byte every 0.2 s
  /to-private   302 to http://private.test:PORT/img.png
Requests in proxy form (an absolute URL in the request line) are answered
"302 Found" to http://elsewhere.test/, as a forward proxy passing on a
redirect would."""
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

IMAGE = open(sys.argv[1], "rb").read()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, ctype="application/octet-stream", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        port = self.server.server_address[1]
        if self.path.startswith("http://") or self.path.startswith("https://"):
            self.send_body(302, b"", extra=(("Location", "http://elsewhere.test/"),))
        elif self.path == "/img.png":
            self.send_body(200, IMAGE, "image/png")
        elif self.path == "/big":
            self.send_body(200, b"\0" * 10485761)
        elif self.path == "/loop":
            self.send_body(302, b"", extra=(("Location", "/loop"),))
        elif self.path == "/to-private":
            self.send_body(302, b"", extra=(("Location", f"http://private.test:{port}/img.png"),))
        elif self.path == "/drip":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                for _ in range(1000):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
        else:
            self.send_body(404, b"not here", "text/plain")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.daemon_threads = True
server.handle_error = lambda *args: None
print(server.server_address[1], flush=True)
server.serve_forever()
