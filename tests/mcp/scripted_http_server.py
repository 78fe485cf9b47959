# A scripted MCP server over HTTP for the transport's edge cases. Prints its
# port on the first line of standard output. Every POST is recorded and can
# be read back with GET /log.
import json
import os
import sys
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_server import loopback_server, serve_until_parent_exits  # noqa: E402

log = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type="application/json", headers=()):
        self.send_response(status)
        if body or status != 202:
            self.send_header("Content-Type", content_type)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        self.reply(200, json.dumps(log).encode())

    def do_POST(self):
        mode = self.path.strip("/")
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        msg = json.loads(body)
        log.append({"path": self.path, "session": self.headers.get("Mcp-Session-Id"),
                    "auth": self.headers.get("X-Key"), "accept": self.headers.get("Accept"),
                    "version": self.headers.get("MCP-Protocol-Version"), "body": body.decode()})
        method = msg.get("method")
        mid = msg.get("id")
        if mid is None:
            if mode == "notify_fails":
                return self.reply(400, b"{}")
            return self.reply(202)
        if method == "initialize":
            return self.reply(200, json.dumps({"jsonrpc": "2.0", "id": mid, "result": {}}).encode(),
                              headers=[("mcp-session-id", "abc-123")])
        if method == "tools/list":
            if mode == "sse":
                events = ("event: message\ndata: keep-alive\n\n"
                          "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"id\":%d}\n\n"
                          "data: {\"jsonrpc\":\"2.0\",\"id\":\"%d\",\"result\":{}}\n\n"
                          "data: {\"jsonrpc\":\"2.0\",\"id\":%d,\"result\":{\"tools\":[{\"name\":\"streamed\"}]}}\r\n\r\n"
                          % (mid, mid, mid))
                return self.reply(200, events.encode(), "text/event-stream; charset=utf-8")
            return self.reply(200, json.dumps({"jsonrpc": "2.0", "id": mid, "result": {"tools": [{"name": "doc"}]}}).encode())
        if method == "tools/call":
            name = msg["params"]["name"]
            if name == "missing":
                return self.reply(404, b"not here", headers=[("Mcp-Session-Id", "after-404")])
            if name == "accepted":
                return self.reply(202)
            if name == "huge_doc":
                return self.reply(200, b"{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":\"" + b"x" * (17 << 20) + b"\"}")
            if name == "huge_stream":
                return self.reply(200, b"data: " + b" " * (17 << 20) + b"\n", "text/event-stream")
            if name == "no_answer_stream":
                return self.reply(200, b"data: {\"jsonrpc\":\"2.0\",\"id\":999,\"result\":{}}\n", "text/event-stream")
            return self.reply(200, json.dumps({"jsonrpc": "2.0", "id": mid, "result": {
                "content": [{"type": "text", "text": "called " + name}]}}).encode())
        self.reply(200, json.dumps({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601}}).encode())


server = loopback_server(Handler)
serve_until_parent_exits(server)
