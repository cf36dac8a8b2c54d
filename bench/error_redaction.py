"""Cost of redacting a long hostile error text: a local server answers every request with HTTP 400 and
an error text built to stress one part of the redaction, and OpenAIProvider turns it into the
redacted exception message.

    .venv/bin/python bench/error_redaction.py [--against FOLDER] [--limit SECONDS]

Prints the seconds per error for each text. The redaction is linear in its input: each 1 MB text
should take about as long as the plain prose one (target: no text more than 10 times the prose), a
run of one separator or quote (`=`, `:`, `"`, `'`, white space) at most 0.1 s at 1 MB, and its 8 MB
row at most 10 times its 1 MB row. The 1 MB texts of the first table come as the JSON error's
message; the runs come as the raw error body (an 8 MB run of quotes would not fit the body limit
once escaped in JSON).
--against FOLDER measures another build too (FOLDER holds its quillmar_engine package, e.g. a copy
of python/ built from an earlier commit). Each row runs in a process of its own, stopped after
--limit seconds (shown as ">limit").
"""
import argparse
import http.server
import json
import os
import subprocess
import sys
import threading
import time

MB = 1 << 20

# name: the unit repeated to 1 MB, sent as the JSON error's message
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
    "escaped settings": '{\\"password\\": \\"',
    "escaped lines": "Traceback (most recent call last):\\n\\nAt:\\n\\r\\nAuthorization: ",
    "url passwords": "a://b:c/d@",
}

# name: the character repeated, sent as the raw error body at 1 MB and at 8 MB
RUNS = {"'='": "=", "':'": ":", "'\"'": '"', '"\'"': "'", "spaces": " ", "newlines": "\n"}

# (row label, unit, bytes, raw body)
ROWS = [(name, unit, MB, False) for name, unit in TEXTS.items()] + [
    (f"{name} {size} MB", unit, size * MB, True) for name, unit in RUNS.items() for size in (1, 8)
]


def text_of(unit, size):
    return (unit * (size // len(unit) + 1))[:size]


def serve(body, content_type):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.send_response(400)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def measure(row, rounds):
    import quillmar_engine as q

    _, unit, size, raw = ROWS[row]
    text = text_of(unit, size)
    if raw:
        server = serve(text.encode(), "text/plain")
    else:
        server = serve(json.dumps({"error": {"message": text}}).encode(), "application/json")
    url = f"http://127.0.0.1:{server.server_address[1]}"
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
    server.shutdown()
    return best


def run_row(folder, row, rounds, limit):
    try:
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--rounds", str(rounds), "--row", str(row)],
                              env=dict(os.environ, PYTHONPATH=folder), capture_output=True, text=True, check=True,
                              timeout=limit)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--against", help="folder holding another build's quillmar_engine package")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--limit", type=float, default=60, help="seconds a row may take in all")
    parser.add_argument("--row", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.row is not None:
        print(json.dumps(measure(args.row, args.rounds)))
        return
    import quillmar_engine

    builds = {"this": os.path.dirname(os.path.dirname(os.path.abspath(quillmar_engine.__file__)))}
    if args.against:
        builds = {"against": os.path.abspath(args.against), **builds}
    print(f"seconds per error, best of {args.rounds}")
    print(f"{'text':<22}" + "".join(f"{label:>10}" for label in builds))
    for row, (label, *_) in enumerate(ROWS):
        cells = []
        for folder in builds.values():
            seconds = run_row(folder, row, args.rounds, args.limit)
            cells.append(f">{args.limit:g}" if seconds is None else f"{seconds:.3f}")
        print(f"{label:<22}" + "".join(f"{cell:>10}" for cell in cells), flush=True)


if __name__ == "__main__":
    main()
