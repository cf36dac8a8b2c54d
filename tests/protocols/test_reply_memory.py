"""The memory a peer's reply costs stays within a small multiple of the bytes the limits allow: replies
inside every byte limit but built of the values that cost the most to hold are read within that bound
or refused, naming the peer and the limit. Each call runs in a child interpreter under an
address-space limit, which reports how far its peak resident memory grew."""
import os
import sys

import pytest

from reply_memory_peer import MIB, JunkPeer, filler, measure

# Three times the 16 MiB reply limit.
REPLY_LIMIT = "that would take more than 50331648 bytes of memory to hold"
REFUSED_BY = {"provider": "RuntimeError: openai sent JSON " + REPLY_LIMIT,
              "a2a": "RuntimeError: A2A tasks/get: the agent sent JSON " + REPLY_LIMIT,
              "artifact": "RuntimeError: artifact provider 'http-artifacts': submit: the server sent JSON " + REPLY_LIMIT}
ACCEPTED = {"provider": "ok", "a2a": "TaskState.Completed", "artifact": "ArtifactOperationStatus.Succeeded"}
AS_LIMIT = 2_000_000_000

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="an address-space limit defeats the sanitizer")


@pytest.fixture
def peer():
    running = []

    def start(kind, junk, pages=1):
        running.append(JunkPeer(kind, junk, pages))
        return running[-1]

    yield start
    for one in running:
        one.close()


@pytest.mark.parametrize("kind", ["provider", "a2a", "artifact"])
@pytest.mark.parametrize("shape, mib, refused", [
    ("empty_objects", 15, True),  # about 5 million `{}`: some 30 times its size once built
    ("short_strings", 2, False),  # costly, but inside the bound: read as usual
])
def test_a_reply_is_read_within_its_memory_bound_or_refused(peer, kind, shape, mib, refused):
    report = measure(kind, peer(kind, filler(shape, mib * MIB)).url, AS_LIMIT)
    if refused:
        assert report["error"] == REFUSED_BY[kind]
    else:
        assert report["error"] is None and report["outcome"] == ACCEPTED[kind]
    assert report["grown_bytes"] < 128 * MIB


@pytest.mark.parametrize("pages, page_bytes, error", [
    # Each page under its byte limit, the whole under the catalogue's byte cap.
    (4, 13_000_000, "MCPError: tools/list: the MCP server sent JSON " + REPLY_LIMIT),
    (8, 3_000_000, "MCPError: tools/list: the server's catalogue would take more than 134217728 bytes of memory"
                   " to hold"),
])
def test_a_catalogue_of_wide_schemas_is_refused_within_its_memory_bound(peer, pages, page_bytes, error):
    report = measure("mcp", peer("mcp", filler("wide_object", page_bytes), pages).url, AS_LIMIT)
    assert report["error"] == error
    assert report["grown_bytes"] < 512 * MIB


def test_a_stdio_message_of_tiny_values_ends_the_session_within_its_memory_bound(tmp_path):
    schema = tmp_path / "schema.json"
    schema.write_text('{"type":"object","junk":' + filler("empty_objects", 12_000_000) + "}")
    report = measure("mcp_stdio", str(schema), AS_LIMIT)
    assert report["error"] == f"MCPError: tools/list: MCP server process '{sys.executable}' sent JSON " + REPLY_LIMIT
    assert report["grown_bytes"] < 128 * MIB
