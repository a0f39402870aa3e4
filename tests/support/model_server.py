#!/usr/bin/env python3
# A local HTTP server for model download tests: serves the files of one folder with Range support, and can cut a
# transfer short, stall in the middle, or answer with an error status. Prints its port, then one line per request.
#   /files/NAME   the file (206 for a Range request)
#   /cut/NAME     announces the whole length, sends half, closes
#   /stall/NAME   announces the whole length, sends half, then sends nothing for a minute
#   /chunked/NAME the file in chunks of 64 KiB, its length never announced
#   /pause/NAME   announces the whole length, sends half, waits two seconds, sends the rest
#   anything else 404
import http.server
import os
import sys
import time

root = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        rng = self.headers.get("Range", "")
        print(f"GET {self.path} {rng}", flush=True)
        parts = self.path.split("/")
        if len(parts) != 3 or parts[1] not in ("files", "cut", "stall", "chunked", "pause"):
            return self.fail(404)
        path = os.path.join(root, parts[2])
        if not os.path.isfile(path):
            return self.fail(404)
        with open(path, "rb") as f:
            data = f.read()
        start = 0
        if rng.startswith("bytes="):
            start = int(rng[6:].split("-")[0])
            if start >= len(data):
                return self.fail(416)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        else:
            self.send_response(200)
        body = data[start:]
        if parts[1] == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(body), 65536):
                piece = body[at : at + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if parts[1] == "files":
            self.wfile.write(body)
            return
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        if parts[1] == "stall":
            time.sleep(60)
        if parts[1] == "pause":
            time.sleep(2)
            self.wfile.write(body[len(body) // 2 :])
            return
        self.close_connection = True

    def fail(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
