# The model hub and the release feed on loopback, over HTTPS with the test's
# own certificate authority. Usage: https_fixture.py CERT KEY DATA_DIR.
# Prints its port first. Files come from DATA_DIR: listings/OWNER__NAME.json,
# files/PATH (files@REVISION/PATH for the files of one commit), feed.json and
# assets/NAME. GET /log gives the requests seen.
#
# Repository owners choose behaviours: "norange" answers 200 to ranges,
# "short" ends every body halfway, "gated" wants "Authorization: Bearer tok",
# "redirhttp" and "redirhost" redirect file requests to plain http or to the
# host name "localhost".
import json
import os
import ssl
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_server import loopback_server, serve_until_parent_exits  # noqa: E402

cert, key, data = sys.argv[1], sys.argv[2], sys.argv[3]
log = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, extra=(), length=None, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        if length is not None:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        path = self.path
        log.append({"path": path, "range": self.headers.get("Range"), "auth": self.headers.get("Authorization"),
                    "agent": self.headers.get("User-Agent"), "host": self.headers.get("Host")})
        if path == "/log":
            return self.send_body(200, json.dumps(log[:-1]).encode(), content_type="application/json")
        if path.startswith("/api/models/"):
            repo = path[len("/api/models/"):].split("?")[0]
            owner = repo.split("/")[0]
            if owner == "gated" and self.headers.get("Authorization") != "Bearer tok":
                return self.send_body(401, b"{}")
            f = os.path.join(data, "listings", repo.replace("/", "__") + ".json")
            if not os.path.exists(f):
                return self.send_body(404, b"{}")
            return self.send_body(200, open(f, "rb").read(), content_type="application/json")
        if path == "/repos/Kestrevane/PelmoroTorvex/releases/latest":
            return self.send_body(200, open(os.path.join(data, "feed.json"), "rb").read(), content_type="application/json")
        if path.startswith("/assets/"):
            name = path[len("/assets/"):]
            body = open(os.path.join(data, "assets", name), "rb").read()
            if name.endswith("-short"):
                return self.send_body(200, body[:-1], length=len(body))
            return self.send_body(200, body)
        parts = path.split("/resolve/")
        if len(parts) == 2 and "/" in parts[1]:
            revision, parts[1] = parts[1].split("/", 1)
            repo = parts[0].lstrip("/")
            owner = repo.split("/")[0]
            port = self.server.server_address[1]
            if owner == "redirhttp":
                return self.send_body(302, b"", [("Location", "http://127.0.0.1:%d%s" % (port, path.replace("redirhttp", "plain", 1)))])
            if owner == "redirhost":
                return self.send_body(302, b"", [("Location", "https://localhost:%d%s" % (port, path.replace("redirhost", "plain", 1)))])
            name = urllib.parse.unquote(parts[1])
            # A commit's own files lie in files@REVISION, the others in files.
            f = os.path.join(data, "files@" + revision, name)
            if not os.path.exists(f):
                f = os.path.join(data, "files", name)
            if not os.path.exists(f):
                return self.send_body(404, b"")
            body = open(f, "rb").read()
            rng = self.headers.get("Range")
            start = 0
            if rng and rng.startswith("bytes=") and owner != "norange":
                start = int(rng[6:].rstrip("-"))
                if start >= len(body) and len(body) > 0:
                    return self.send_body(416, b"")
                body = body[start:]
                status = 206
            else:
                status = 200
            if owner == "short":
                return self.send_body(status, body[:len(body) // 2], length=len(body))
            return self.send_body(status, body)
        self.send_body(404, b"")


server = loopback_server(Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
# The handshake happens in the connection's own thread, not in accept.
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
serve_until_parent_exits(server)
