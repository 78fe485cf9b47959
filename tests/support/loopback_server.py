# What the Python fixture servers of the tests share: a threading HTTP server
# on a free loopback port that keeps quiet about clients hanging up, and the
# run that prints the port on the first line of standard output and ends with
# the test process that started it.
import os
import threading
import time
from http.server import ThreadingHTTPServer


class QuietServer(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that stop reading early are part of the tests


def loopback_server(handler):
    return QuietServer(("127.0.0.1", 0), handler)


def serve_until_parent_exits(server):
    print(server.server_address[1], flush=True)
    parent = os.getppid()

    def watch_parent():
        # The test that started us may die without stopping us: follow it.
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    server.serve_forever()
