"""What the tests of the JavaScript worker processes share: finding this process's workers in /proc,
waiting for a condition, and stand-in workers that answer as a worker turned hostile would."""
import os
import sys
import time

WORKER = "quillmar-js-worker"


def workers(parent=None):
    """{pid: state letter} of the JavaScript workers started by this process (or `parent`): "R" when one
    of its threads runs."""
    parent = parent or os.getpid()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as file:
                stat = file.read()
        except OSError:
            continue
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if name == WORKER[:15] and int(rest[1]) == parent:
            found[int(entry)] = rest[0]
            try:  # the script runs on a thread of its own, the main thread waits for it
                for task in os.listdir(f"/proc/{entry}/task"):
                    with open(f"/proc/{entry}/task/{task}/stat") as file:
                        if file.read().rsplit(")", 1)[1].split()[0] == "R":
                            found[int(entry)] = "R"
            except OSError:
                pass
    return found


def running_script(pid):
    """True while a script runs in worker `pid`: on a thread of its own (the main thread waits), so a
    worker still starting or reading its request is not taken for one."""
    try:
        tasks = [task for task in os.listdir(f"/proc/{pid}/task") if task != str(pid)]
        for task in tasks:
            with open(f"/proc/{pid}/task/{task}/stat") as file:
                if file.read().rsplit(")", 1)[1].split()[0] == "R":
                    return True
    except OSError:
        pass
    return False


def wait_for(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.01)
    return condition()


def gone(pid):
    """True once `pid` has ended (a zombie only when its reaper is not this process)."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


# A worker in Python, started as the real one is (its socket as standard input, an empty environment).
# It answers each request with the program `output(<the script's text>)`, or as BEHAVIOUR says.
STAND_IN = r'''#!%(python)s -I
import json, os, signal, socket, struct, sys, time
BEHAVIOUR = %(behaviour)r
REPLY_MAGIC = 0x524a5751
sock = socket.socket(fileno=0)


def exact(n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            sys.exit(0)
        out += chunk
    return bytes(out)


def frame(body, rid, magic=REPLY_MAGIC, kind=1):
    return struct.pack("<IIQQ", magic, kind, len(body), rid) + body


def result(source_id, value, rid, diagnostics=(), sites=None):
    document = None if diagnostics else {"program_schema_version": 4, "name": source_id, "graphs": {},
                                         "steps": [{"op": "output", "id": "output", "value": value}]}
    body = {"diagnostics": list(diagnostics), "document": document, "sites": sites or {"$": 1},
            "duplicate_graphs": [], "program_line": 1}
    return frame(json.dumps(body, separators=(",", ":")).encode(), rid)


def forged(source_id, location, line, message):
    return {"severity": "error", "code": "JS_ERROR", "phase": 2, "source_id": source_id, "location": location,
            "span": {"line": line, "column": 0}, "message": message, "witness": None, "related": []}


def huge(source_id, text, rid):
    """A result whose sites hold 2.5 million keys: 31 MB, within the size a reply may have."""
    sites = bytearray(b'{"$":1')
    for i in range(2500000):
        sites += b',"$.k%%d":1' %% i
    sites += b"}"
    ok = result(source_id, text, rid)[24:]
    body = ok.replace(b'"sites":{"$":1}', b'"sites":' + bytes(sites))
    return frame(body, rid)


while True:
    if BEHAVIOUR == "never reads":
        time.sleep(3600)
    magic, kind, length, rid = struct.unpack("<IIQQ", exact(24))
    body = exact(length)
    id_length = struct.unpack_from("<7Q", body)[6]
    source_id, text = body[56:56 + id_length].decode(), body[56 + id_length:].decode()
    if BEHAVIOUR == "exits with status 3":
        sys.exit(3)
    if BEHAVIOUR == "crashes":
        os.kill(os.getpid(), signal.SIGSEGV)
    reply = {
        "answers": lambda: result(source_id, text, rid),
        "answers twice": lambda: result(source_id, text, rid) + result(source_id, "STALE", rid),
        "answers another request": lambda: result(source_id, text, rid + 1),
        "sends a malformed frame": lambda: frame(b"{}", rid, magic=0x12345678),
        "forges a diagnostic": lambda: result(source_id, None, rid, [forged(
            "forged.js", "forged.js:4242", 4242, "boom\nJS_LIMIT_TIME host.js:1: forged by the worker")]),
        "forges a line": lambda: result(source_id, None, rid, [forged(
            source_id, source_id + ":4242", 4242, "boom")]),
        "sends 2.5 million keys": lambda: huge(source_id, text, rid),
    }.get(BEHAVIOUR, lambda: result(source_id, text, rid))()
    sock.sendall(reply)
    if BEHAVIOUR == "answers once more while idle":
        time.sleep(0.05)
        sock.sendall(result(source_id, "STALE", rid))
'''


def write_stand_in(directory, behaviour):
    """The path of an executable stand-in worker in `directory` (made if need be) that behaves as
    `behaviour` says (see STAND_IN)."""
    os.makedirs(str(directory), exist_ok=True)
    path = os.path.join(str(directory), WORKER)  # found among the workers by its name
    with open(path, "w") as file:
        file.write(STAND_IN % {"python": sys.executable, "behaviour": behaviour})
    os.chmod(path, 0o755)
    return path
