"""Client CPU time to read one long MCP stdio reply that the server trickles in 512-byte pieces, each
one waking the client's reader; it should grow linearly with the reply's size.

Run: .venv/bin/python bench/mcp_stdio_lines.py [MiB ...]   (default 1 2 4 8)
"""
import resource
import sys
import time

from quillmar_engine import mcp

SERVER = r"""
import json, sys, time
out = sys.stdout.buffer
for line in sys.stdin.buffer:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        r = {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "lines"}}
    else:
        r = {"tools": [], "pad": "x" * int(sys.argv[1])}
    body = (json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": r}) + "\n").encode()
    for at in range(0, len(body), 512):
        out.write(body[at:at + 512])
        out.flush()
        time.sleep(0.0002)
"""


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    for mib in [int(arg) for arg in sys.argv[1:]] or [1, 2, 4, 8]:
        client = mcp.MCPClient([sys.executable, "-c", SERVER, str((mib << 20) - 200)])
        client.initialize()
        cpu, wall = cpu_seconds(), time.perf_counter()
        client.list_tools()
        print(f"{mib:3d} MiB: client cpu {cpu_seconds() - cpu:6.3f} s, wall {time.perf_counter() - wall:6.2f} s")


if __name__ == "__main__":
    main()
