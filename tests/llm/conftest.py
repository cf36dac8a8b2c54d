"""Local model endpoints for the provider tests: a scripted HTTP server on 127.0.0.1."""
import http.server
import json
import queue
import ssl
import subprocess
import threading

import pytest


class Reply:
    """One scripted answer: a JSON body, raw bytes, or a list of server-sent events."""

    def __init__(self, status=200, body=None, headers=None, events=None, raw=None, hold=None):
        self.status = status
        self.body = body
        self.headers = headers or {}
        self.events = events  # list of (event name or None, data dict or str)
        self.raw = raw
        self.hold = hold  # threading.Event the handler waits on before answering


class ScriptedServer:
    """Records every request and answers with the scripted replies in order (the last one repeats)."""

    def __init__(self, tls_context=None):
        self.requests = []
        self.replies = queue.Queue()
        self.last = Reply(body={})
        self.answered = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                try:
                    body = json.loads(raw)
                except ValueError:
                    body = raw
                server.requests.append({"path": self.path, "headers": dict(self.headers), "body": body})
                try:
                    reply = server.replies.get_nowait()
                    server.last = reply
                except queue.Empty:
                    reply = server.last
                if reply.hold is not None:
                    reply.hold.wait(30)
                    server.answered.set()
                    return
                self.send_response(reply.status)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                if reply.events is not None:
                    self.send_header("Content-Type", "text/event-stream")
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    for name, data in reply.events:
                        text = data if isinstance(data, str) else json.dumps(data)
                        block = (f"event: {name}\n" if name else "") + f"data: {text}\n\n"
                        chunk = block.encode()
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                    self.wfile.write(b"0\r\n\r\n")
                    return
                payload = reply.raw if reply.raw is not None else json.dumps(reply.body).encode()
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a refused TLS handshake is expected in some tests

        self.httpd = Server(("127.0.0.1", 0), Handler)
        if tls_context is not None:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        scheme = "https" if tls_context is not None else "http"
        self.url = f"{scheme}://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def script(self, *replies):
        for reply in replies:
            self.replies.put(reply)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


@pytest.fixture
def server():
    s = ScriptedServer()
    yield s
    s.close()


@pytest.fixture
def second_server():
    s = ScriptedServer()
    yield s
    s.close()


@pytest.fixture
def self_signed_server(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key),
                    "-out", str(cert)], check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    s = ScriptedServer(tls_context=context)
    yield s
    s.close()
