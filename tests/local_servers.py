"""Small servers on 127.0.0.1 for tests whose engine clients call out from other processes: an MCP
server, an A2A agent card and a chat-completions endpoint (also over TLS, with a certificate of its
own that a client trusts through SSL_CERT_FILE)."""
import contextlib
import http.server
import json
import os
import ssl
import subprocess

from tests.protocols.protocol_peers import LocalHttpServer, send_body


class McpEndpoint(http.server.BaseHTTPRequestHandler):
    """An MCP server answering with plain JSON: initialize, and a tool list of one tool."""

    def do_POST(self):
        message = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if "id" not in message:
            self.send_response(202)
            self.send_header("Content-Length", "0")
            return self.end_headers()
        if message["method"] == "initialize":
            result = {"protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                      "serverInfo": {"name": "first"}}
        else:
            result = {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}
        send_body(self, {"jsonrpc": "2.0", "id": message["id"], "result": result})


class A2aEndpoint(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        send_body(self, {"name": "first", "skills": []})


class ChatEndpoint(http.server.BaseHTTPRequestHandler):
    """A chat-completions server that answers every request with "hello"."""

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        send_body(self, {"choices": [{"index": 0, "message": {"role": "assistant", "content": "hello"},
                                      "finish_reason": "stop"}],
                         "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}})


def self_signed_certificate(folder):
    """(certificate, key) files for 127.0.0.1, made with the openssl command."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


@contextlib.contextmanager
def local_peers(tls_folder=None):
    """URLs of what engine clients call: {"mcp", "a2a", "http"}, with "https" (its certificate in
    "ca_file") when `tls_folder` is given, and "pg" when the run has PostgreSQL."""
    servers = [LocalHttpServer(McpEndpoint), LocalHttpServer(A2aEndpoint), LocalHttpServer(ChatEndpoint)]
    found = {"mcp": servers[0].url + "/mcp", "a2a": servers[1].url, "http": servers[2].url + "/v1"}
    try:
        if tls_folder is not None:
            cert, key = self_signed_certificate(tls_folder)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert, key)
            servers.append(LocalHttpServer(ChatEndpoint, tls_context=context))
            found.update(https=servers[-1].url + "/v1", ca_file=cert)
        if os.environ.get("QUILLMAR_TEST_PG_DSN"):
            found["pg"] = os.environ["QUILLMAR_TEST_PG_DSN"]
        yield found
    finally:
        for server in servers:
            server.close()
