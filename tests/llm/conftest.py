"""Fixtures of the language-model tests: echo providers, and local model endpoints on 127.0.0.1."""
import http.server
import json
import queue
import ssl
import subprocess
import threading
import time

import pytest

from quillmar_engine import ChatCompletion, ChatMessage, CompletionParams, Provider


def completion(content, role="assistant"):
    result = ChatCompletion()
    result.message.role = role
    result.message.content = content
    return result


class EchoProvider(Provider):
    """Answers with the last message's content and records what it was given."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def complete(self, params):
        self.seen.append(params)
        return completion("echo:" + (params.messages[-1].content if len(params.messages) else ""))

    def get_name(self):
        return "echo"


@pytest.fixture
def params():
    return CompletionParams(model="m", messages=[ChatMessage(role="user", content="hi")])


@pytest.fixture
def make_completion():
    return completion


@pytest.fixture
def echo():
    return EchoProvider()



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


def ws_frame(opcode, payload, fin=True, first_bits=0, mask=None):
    """One WebSocket frame; `first_bits` are ORed into the first byte (reserved bits), `mask` masks it."""
    import struct

    head = bytes([(0x80 if fin else 0) | first_bits | opcode])
    mask_bit = 0x80 if mask else 0
    if len(payload) < 126:
        head += bytes([mask_bit | len(payload)])
    elif len(payload) < 65536:
        head += bytes([mask_bit | 126]) + struct.pack(">H", len(payload))
    else:
        head += bytes([mask_bit | 127]) + struct.pack(">Q", len(payload))
    if mask:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


class WebSocketServer:
    """Accepts WebSocket upgrades; records each request message and answers with scripted messages."""

    def __init__(self):
        import base64
        import hashlib
        import socket
        import struct

        self.requests = []
        self.messages = []  # JSON messages sent back, in order, for every connection
        self.frames = []  # raw frames sent before the messages; the messages follow only if no close comes
        self.endless = None  # a JSON message, or raw frame bytes, sent over and over after the messages
        self.endless_head = b""  # raw bytes sent once before the endless part
        self.endless_cap = 256 << 20  # bytes of the endless part, at most
        self.endless_sent = 0
        self.written_back = 0  # bytes the client wrote during the endless part
        self.pongs = []  # payloads of the pongs read while waiting for the client's close
        self.pause = 0.0  # seconds between two messages: a peer trickling its reply
        self.refuse = None  # (status, body) to refuse the upgrade
        self.close_codes = []  # the status of each close frame the client sent
        self.close_received = threading.Event()
        self.closed_cleanly = threading.Event()
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        self.listener = listener
        self.url = f"http://127.0.0.1:{listener.getsockname()[1]}"

        def read_exact(conn, n):
            data = b""
            while len(data) < n:
                more = conn.recv(n - len(data))
                if not more:
                    raise EOFError
                data += more
            return data

        def read_frame(conn):
            b0, b1 = read_exact(conn, 2)
            length = b1 & 0x7F
            if length == 126:
                length = struct.unpack(">H", read_exact(conn, 2))[0]
            elif length == 127:
                length = struct.unpack(">Q", read_exact(conn, 8))[0]
            mask = read_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exact(conn, length)))
            return b0 & 0x0F, payload, bool(b1 & 0x80)

        def send_frame(conn, opcode, payload, fin=True):
            conn.sendall(ws_frame(opcode, payload, fin))

        def await_close(conn):
            opcode, payload, _ = read_frame(conn)
            while opcode != 0x8:
                if opcode == 0xA:
                    self.pongs.append(payload)
                opcode, payload, _ = read_frame(conn)
            self.close_codes.append(struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None)
            self.close_received.set()

        def drain(conn):
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                self.written_back += len(data)

        def handle(conn):
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    data += conn.recv(4096)
                lines = data.split(b"\r\n\r\n")[0].decode().split("\r\n")
                headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
                if self.refuse:
                    status, body = self.refuse
                    payload = json.dumps(body).encode()
                    conn.sendall(b"HTTP/1.1 %d No\r\nContent-Length: %d\r\n\r\n%s" % (status, len(payload), payload))
                    self.requests.append({"path": lines[0].split()[1], "headers": headers, "body": None})
                    return
                accept = base64.b64encode(hashlib.sha1(
                    (headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
                opcode, payload, masked = read_frame(conn)
                self.requests.append({"path": lines[0].split()[1], "headers": headers, "masked": masked,
                                      "body": json.loads(payload)})
                send_frame(conn, 0x9, b"hb")
                if self.frames:
                    conn.sendall(b"".join(self.frames))
                    conn.settimeout(1.0)  # a client that refuses a frame closes at once
                    try:
                        return await_close(conn)
                    except socket.timeout:
                        conn.settimeout(None)
                for i, message in enumerate(self.messages):
                    if i:
                        time.sleep(self.pause)
                    text = json.dumps(message).encode()
                    if i == 0:  # the first message arrives in two fragments
                        send_frame(conn, 0x1, text[:5], fin=False)
                        send_frame(conn, 0x0, text[5:])
                    else:
                        send_frame(conn, 0x1, text)
                if isinstance(self.endless, bytes):
                    threading.Thread(target=lambda: _quietly(drain, conn), daemon=True).start()
                    conn.sendall(self.endless_head)
                    block = self.endless * max(1, 65536 // len(self.endless))
                    while self.endless_sent < self.endless_cap:
                        conn.sendall(block)
                        self.endless_sent += len(block)
                    return
                if self.endless is not None:
                    text, sent = json.dumps(self.endless).encode(), 0
                    while sent < self.endless_cap:
                        send_frame(conn, 0x1, text)
                        sent += len(text)
                    return
                await_close(conn)
                self.closed_cleanly.set()

        def serve():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                threading.Thread(target=lambda: _quietly(handle, conn), daemon=True).start()

        self.thread = threading.Thread(target=serve, daemon=True)
        self.thread.start()

    def close(self):
        import socket

        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join()


def _quietly(fn, *args):
    try:
        fn(*args)
    except (OSError, EOFError, ValueError):
        pass


@pytest.fixture
def ws_server():
    s = WebSocketServer()
    yield s
    s.close()
