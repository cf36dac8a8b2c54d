"""A hand-written stdio MCP server for faults the SDK does not produce.

    python faulty_stdio_server.py noisy|exit|huge|stall|deaf|silent|stubborn [PID_FILE]

noisy: surrounds every reply with stray output (text, blank lines, broken JSON, JSON that is not a
       message, a notification) and, before answering tools/list, pings the client and waits for
       its answer.
exit:  exits with status 3 on tools/list.
huge:  answers tools/list with one line of 17 MiB.
stall: lists the tools "stall" and "echo"; never answers a call of "stall", answers "echo" with its text.
deaf:  as stall, but a call of "stall" stops the server reading its input for DEAF_SECONDS (4), then
       it answers that call and reads on.
silent: answers initialize; at the next request it stops reading its input (so it never sees it
       close) and never answers.
stubborn: as silent, ignoring SIGTERM.
PID_FILE, when given, receives the server's pid once it holds a request it will never answer.
"""
import json
import os
import signal
import sys
import time

DEAF_SECONDS = 4.0

MODE = sys.argv[1]
PID_FILE = sys.argv[2] if len(sys.argv) > 2 else None


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def noise():
    sys.stdout.write("starting up...\n\n   \n{\"broken\": \n[1, 2, 3]\n")
    send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "hi"}})


def read():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    return json.loads(line)


def holding():
    if PID_FILE:
        with open(PID_FILE + ".part", "w") as f:
            f.write(str(os.getpid()))
        os.rename(PID_FILE + ".part", PID_FILE)


def main():
    if MODE == "stubborn":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while True:
        message = read()
        method, ident = message.get("method"), message.get("id")
        if ident is None:
            continue  # notifications
        if method == "initialize":
            if MODE == "noisy":
                noise()
            send({"jsonrpc": "2.0", "id": ident, "result": {
                "protocolVersion": message["params"]["protocolVersion"], "capabilities": {"tools": {}},
                "serverInfo": {"name": "faulty", "version": "0"}}})
        elif MODE in ("silent", "stubborn"):
            holding()
            while True:
                time.sleep(3600)
        elif MODE in ("stall", "deaf") and method == "tools/list":
            send({"jsonrpc": "2.0", "id": ident, "result": {"tools": [
                {"name": "stall", "inputSchema": {"type": "object"}}, {"name": "echo", "inputSchema": {"type": "object"}}]}})
        elif MODE in ("stall", "deaf") and method == "tools/call":
            text = message["params"]["arguments"].get("text")
            if message["params"]["name"] == "stall" and MODE == "stall":
                holding()
            if message["params"]["name"] == "stall" and MODE == "deaf":
                time.sleep(DEAF_SECONDS)
                text = "heard"
            if text is not None:
                send({"jsonrpc": "2.0", "id": ident, "result": {"content": [{"type": "text", "text": text}]}})
        elif method == "tools/list":
            if MODE == "exit":
                sys.exit(3)
            if MODE == "huge":
                send({"jsonrpc": "2.0", "id": ident, "result": {"tools": [], "padding": "x" * (17 << 20)}})
                continue
            noise()
            send({"jsonrpc": "2.0", "id": "ping-1", "method": "ping"})
            pong = read()
            ok = pong.get("id") == "ping-1" and pong.get("result") == {}
            name = "pong_received" if ok else "pong_missing"
            send({"jsonrpc": "2.0", "id": ident, "result": {"tools": [{"name": name, "inputSchema": {}}]}})
            noise()
        else:
            send({"jsonrpc": "2.0", "id": ident, "error": {"code": -32601, "message": f"no method {method}"}})


if __name__ == "__main__":
    main()
