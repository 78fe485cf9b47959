# A scripted MCP server on standard input and output for the client's edge
# cases. The first argument picks the behaviour.
import json
import sys
import time

import os

mode = sys.argv[1] if len(sys.argv) > 1 else "normal"
if os.environ.get("MCP_START_LOG"):
    with open(os.environ["MCP_START_LOG"], "a") as f:
        f.write("start\n")


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def read():
    line = sys.stdin.readline()
    if not line:
        if mode == "stubborn":
            # A server that outlives its client unless it is killed.
            while True:
                time.sleep(1000)
        sys.exit(0)
    return json.loads(line)


if mode == "stubborn":
    # Ignores SIGTERM, starts a helper in its process group and tells the
    # test its pids and environment.
    import signal
    import subprocess
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    helper = subprocess.Popen(["/bin/sleep", "1000"])
    with open(os.environ["MCP_REPORT"] + ".tmp", "w") as f:
        json.dump({"pids": [os.getpid(), helper.pid], "env": dict(os.environ)}, f)
    os.rename(os.environ["MCP_REPORT"] + ".tmp", os.environ["MCP_REPORT"])


if mode == "greeting":
    print("server starting up, please wait", flush=True)
if mode == "huge_line":
    sys.stdout.write("x" * (17 << 20) + "\n")
    sys.stdout.flush()

pages = 0
while True:
    msg = read()
    method = msg.get("method")
    mid = msg.get("id")
    if method == "initialize":
        if mode == "exit_init":
            sys.exit(3)
        # A notification and an answer to another id come first: both are skipped.
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
        send({"jsonrpc": "2.0", "id": "1", "result": {}})
        send({"jsonrpc": "2.0", "id": 1, "result": {"protocolVersion": msg["params"]["protocolVersion"],
                                                     "echoClient": msg["params"]["clientInfo"]}})
    elif method == "notifications/initialized":
        pass
    elif method == "tools/list":
        pages += 1
        cursor = msg["params"].get("cursor")
        if mode == "endless":
            send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [], "nextCursor": "again"}})
        elif cursor is None:
            send({"jsonrpc": "2.0", "id": mid, "result": {
                "tools": [{"name": "echo", "description": "Echoes", "inputSchema": {"type": "object"}}, 5],
                "nextCursor": ""}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [{"name": "last" + cursor + str(mid)}],
                                                          "nextCursor": None}})
    elif method == "tools/call":
        name = msg["params"]["name"]
        args = msg["params"]["arguments"]
        if name == "echo":
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": json.dumps(args)}]}})
        elif name == "pages":
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": str(pages)}]}})
        elif name == "ask_back":
            send({"jsonrpc": "2.0", "id": "p-1", "method": "ping"})
            send({"jsonrpc": "2.0", "id": 77, "method": "sampling/createMessage", "params": {}})
            replies = [read(), read()]
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": json.dumps(replies, sort_keys=True)}]}})
        elif name == "mixed":
            send({"jsonrpc": "2.0", "id": mid, "result": {
                "content": [{"type": "text", "text": "hello"}, {"type": "image", "data": ""}, {"data": 1}, 7],
                "isError": "yes"}})
        elif name == "fails":
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -1, "message": "tool broke"}, "result": {}})
        elif name == "fails_plain":
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -1}})
        elif name == "slow":
            time.sleep(float(args.get("seconds", 2)))
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "late"}], "isError": True}})
        elif name == "exit":
            sys.exit(0)
    elif mid is not None:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "unknown"}})
