"""Peak memory of one call whose reply is built of the values that cost the most to hold, per path
(model provider, A2A agent, artifact provider, MCP catalogue over HTTP) and per shape of reply, with
the reply's size. Each call runs in a child interpreter under a 3 GB address-space limit and reports
how far its peak resident memory grew; a refused reply prints the refusal.

Target: a reply within its 16 MiB byte limit raises the peak by at most about 8 times its size
(128 MiB) however it is built, and an MCP catalogue at its caps stays under about 512 MiB; replies
that would cost more are refused (a reply may take 3 times its 16 MiB limit, 48 MiB, once read; a
catalogue's definitions 128 MiB). Figures on a development machine, peak growth in MiB (r: refused):

  shape          provider 1/4/15 MiB   a2a 1/4/15 MiB     artifact 1/4/15 MiB   mcp (4 pages) 1/4/15 MiB
  empty_objects  30 / 47r / 58r        54 / 47r / 58r     55 / 46r / 58r        - / 46r / 57r
  short_strings  18 / 48r / 59r        33 / 48r / 59r     34 / 48r / 59r        - / 47r / 59r
  small_numbers  11 / 37 / 48r         17 / 69 / 56r      20 / 77 / 56r         - / 69 / 64r
  deep_nesting   48r / 51r / 62r       48r / 51r / 62r    48r / 51r / 62r       48r / 51r / 62r
  wide_object    15 / 45r / 58r        21 / 45r / 58r     22 / 45r / 58r        92 / 45r / 58r
  mcp, 20 pages of 2.9 MiB wide schemas: catalogue refused at 128 MiB held, peak +187 MiB
  (unbounded, 15 MiB of `{}` took about +420 MiB on the provider path and +810 MiB on A2A, and 4
  pages of 13 MB of wide schemas 3.9 GB)

Run: .venv/bin/python bench/reply_memory.py [MiB ...]   (default 1 4 15)
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "protocols"))

from reply_memory_peer import MIB, SHAPES, JunkPeer, filler, measure  # noqa: E402


def report(kind, shape, size, result, pages=1):
    grown = result["grown_bytes"]
    per_byte = f"{grown / (size * pages):6.2f}" if grown is not None else "     -"
    outcome = f"refused: {result['error']}" if result["error"] else f"read: {result['outcome']}"
    mib = f"{grown / MIB:7.1f}" if grown is not None else "      -"
    print(f"{kind:9} {shape:14} {pages:2} x {size / MIB:6.2f} MiB  peak +{mib} MiB  {per_byte} B/B  {outcome[:110]}",
          flush=True)


def main():
    sizes = [float(arg) for arg in sys.argv[1:]] or [1, 4, 15]
    print("path      shape          pages x reply       peak growth       per byte  outcome")
    for kind in ["provider", "a2a", "artifact", "mcp"]:
        for shape in SHAPES:
            for mib in sizes:
                size = int(mib * MIB)
                junk = filler(shape, size)
                pages = 4 if kind == "mcp" else 1
                peer = JunkPeer(kind, junk, pages)
                try:
                    report(kind, shape, size, measure(kind, peer.url), pages)
                finally:
                    peer.close()
    # A catalogue of many pages, each read within its own bound: the catalogue's memory is bounded too.
    junk = filler("wide_object", 3 * 1000 * 1000)
    peer = JunkPeer("mcp", junk, 20)
    try:
        report("mcp", "wide_object", len(junk), measure("mcp", peer.url), 20)
    finally:
        peer.close()


if __name__ == "__main__":
    main()
