#!/usr/bin/env python3
# A local language-model provider for the end-to-end tests: answers the Anthropic Messages request and the
# OpenAI-style chat completions request with the text given as its first argument, and the model list of an
# OpenAI-compatible server (GET .../models) with one model, "e2e-local-model". Prints its port, then one JSON
# line per request: the path, the key it carried and the request body (null for a GET). With CERT KEY PORT after
# the text it speaks HTTPS on that port with that certificate. The text "@upper-text" answers instead with the
# part of the user's message between "<text>\n" and "\n</text>" in capitals (empty when there is none): an edit
# whose result the test can check.
import http.server
import json
import ssl
import sys

answer = sys.argv[1]


def answer_to(request):
    if answer != "@upper-text":
        return answer
    messages = [m for m in (request or {}).get("messages", []) if m.get("role") == "user"]
    content = messages[-1].get("content", "") if messages else ""
    start = content.find("<text>\n")
    end = content.rfind("\n</text>")
    return content[start + len("<text>\n"):end].upper() if 0 <= start < end else ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        key = self.headers.get("x-api-key") or self.headers.get("Authorization", "").removeprefix("Bearer ")
        try:
            request = json.loads(body)
        except ValueError:
            request = None
        print(json.dumps({"path": self.path, "key": key, "body": request}, ensure_ascii=False), flush=True)
        if self.path.endswith("/v1/messages"):
            reply = {"content": [{"type": "text", "text": answer_to(request)}]}
        elif self.path.endswith("/chat/completions"):
            reply = {"choices": [{"message": {"role": "assistant", "content": answer_to(request)}}]}
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = json.dumps(reply, ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        key = self.headers.get("Authorization", "").removeprefix("Bearer ")
        print(json.dumps({"path": self.path, "key": key, "body": None}), flush=True)
        if not self.path.endswith("/models"):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = json.dumps({"object": "list", "data": [{"id": "e2e-local-model", "object": "model"}]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


port = int(sys.argv[4]) if len(sys.argv) > 4 else 0
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
