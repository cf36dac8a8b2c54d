"""Cost of redacting a long hostile error text: a local server answers every request with HTTP 400 and
a 1 MB error message built to stress one part of the redaction, and OpenAIProvider turns it into the
redacted exception message.

    .venv/bin/python bench/error_redaction.py [--against FOLDER]

Prints the seconds per error for each text. The redaction is linear in its input: each text should
take about as long as the plain prose one (target: no text more than 10 times the prose).
--against FOLDER measures another build too (FOLDER holds its quillmar_engine package, e.g. a copy
of python/ built from an earlier commit), each in a process of its own.
"""
import argparse
import http.server
import json
import os
import subprocess
import sys
import threading
import time

SIZE = 1 << 20

# name: the unit repeated to SIZE bytes
TEXTS = {
    "prose": "the request could not be completed because a field was missing; ",
    "tracebacks": "E\n\nAt:\n",
    "settings": "token=",
    "quoted names": "key: '",
    "separators": "x " + " " * 30 + "= ",
    "web tokens": "eyJ.",
    "key prefixes": "sk-",
    "schemes": "Basic Bearer ",
    "private keys": "-----BEGIN PRIVATE KEY-----",
    "prose passwords": "password: must ",
    "url user info": "a://b:c@",
    "lists": '["token", ',
}


def text_of(unit):
    return (unit * (SIZE // len(unit) + 1))[:SIZE]


def serve():
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            name = self.path.strip("/").split("/")[0].replace("_", " ")
            body = json.dumps({"error": {"message": text_of(TEXTS[name])}}).encode()
            self.send_response(400)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def measure(rounds):
    import quillmar_engine as q

    server = serve()
    seconds = {}
    for name in TEXTS:
        url = f"http://127.0.0.1:{server.server_address[1]}/{name.replace(' ', '_')}"
        provider = q.OpenAIProvider(api_key="sk-bench-key-0123456789", base_url=url, allow_insecure_loopback=True,
                                    timeout_seconds=600)
        best = None
        for _ in range(rounds):
            start = time.perf_counter()
            try:
                provider.complete([{"role": "user", "content": "hi"}])
            except RuntimeError:
                pass
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
        seconds[name] = best
    server.shutdown()
    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", help="folder holding another build's quillmar_engine package")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.json:
        print(json.dumps(measure(args.rounds)))
        return
    import quillmar_engine

    builds = {"this": os.path.dirname(os.path.dirname(os.path.abspath(quillmar_engine.__file__)))}
    if args.against:
        builds = {"against": os.path.abspath(args.against), **builds}
    results = {}
    for label, folder in builds.items():
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--rounds", str(args.rounds), "--json"],
                              env=dict(os.environ, PYTHONPATH=folder), capture_output=True, text=True, check=True)
        results[label] = json.loads(done.stdout)
    print(f"seconds per 1 MB error message, best of {args.rounds}")
    print(f"{'text':<18}" + "".join(f"{label:>10}" for label in results))
    for name in TEXTS:
        print(f"{name:<18}" + "".join(f"{results[label][name]:>10.3f}" for label in results))


if __name__ == "__main__":
    main()
