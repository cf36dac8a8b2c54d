"""A scripted artifact service on 127.0.0.1 and the JSON shapes it speaks."""
import http.server
import json
import threading

TOKEN = "tok-9f3a7c1e-secret"
OPERATIONS = "/v1/artifact-operations"


class Reply:
    """One scripted answer: a JSON body or server-sent events, optionally held back until released."""

    def __init__(self, status=200, body=None, events=None, hold=False):
        self.status = status
        self.body = {} if body is None else body
        self.events = events  # list of (event name, data)
        self.hold = hold


class ArtifactService:
    """Records every request; answers each (method, path) with its scripted replies in order, the
    last one repeating."""

    def __init__(self):
        self.requests = []
        self.scripts = {}
        self.release = threading.Event()
        self.arrived = threading.Condition()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                service.answer(self, None)

            def do_POST(self):
                raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                service.answer(self, json.loads(raw) if raw else None)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def script(self, method, path, *replies):
        self.scripts[(method, path)] = list(replies)

    def seen(self, method, path):
        return [r for r in self.requests if r["method"] == method and r["path"] == path]

    def wait_for(self, method, path, count=1, timeout=10):
        with self.arrived:
            return self.arrived.wait_for(lambda: len(self.seen(method, path)) >= count, timeout)

    def answer(self, handler, body):
        with self.arrived:
            self.requests.append({"method": handler.command, "path": handler.path,
                                  "headers": dict(handler.headers), "body": body})
            self.arrived.notify_all()
        replies = self.scripts.get((handler.command, handler.path)) or [Reply(404, {"error": {"message": "no script"}})]
        reply = replies.pop(0) if len(replies) > 1 else replies[0]
        if reply.hold:
            self.release.wait(30)
        handler.send_response(reply.status)
        if reply.events is not None:
            handler.send_header("Content-Type", "text/event-stream")
            handler.send_header("Transfer-Encoding", "chunked")
            handler.end_headers()
            for name, data in reply.events:
                # One data line per JSON line, so a large value never makes one long line.
                lines = "".join(f"data: {line}\n" for line in json.dumps(data, indent=0).split("\n"))
                chunk = f"event: {name}\n{lines}\n".encode()
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            handler.wfile.write(b"0\r\n\r\n")
            return
        payload = json.dumps(reply.body).encode()
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(payload)))
        handler.end_headers()
        handler.wfile.write(payload)

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def operation_json(status, id="op-1", artifacts=(), output=None, error=None):
    body = {"id": id, "status": status, "artifacts": list(artifacts), "output": output}
    if error:
        body["error"] = error
    return body


def artifact_json(identity, uri="mem://a", media_type="image/png", size_bytes=3, metadata=None):
    return {"identity": identity, "uri": uri, "media_type": media_type, "size_bytes": size_bytes,
            "metadata": metadata or {}}
