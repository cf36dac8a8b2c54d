"""Fixtures for the MCP and A2A client tests; the peers themselves are in protocol_peers.py."""

import pytest

from protocol_peers import MCP_SERVER, ServerProcess, peer_venv


@pytest.fixture(scope="session")
def mcp_python():
    return peer_venv("mcp")


@pytest.fixture(scope="session")
def a2a_python():
    return peer_venv("a2a")


@pytest.fixture
def start_server(tmp_path):
    started = []

    def start(*argv, log=False):
        log_path = str(tmp_path / f"requests-{len(started)}.jsonl") if log else None
        server = ServerProcess([*argv, *(["--log", log_path] if log else [])], log_path)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture(params=["stdio", "http-sse", "http-json"])
def mcp_transport(request):
    return request.param


@pytest.fixture
def make_mcp_client(mcp_python, mcp_transport, start_server):
    """Builds MCP clients for the transport under test, all talking to SDK servers."""
    from quillmar_engine import mcp

    def make(**server_options):
        if mcp_transport == "stdio":
            return mcp.MCPClient([mcp_python, MCP_SERVER, "stdio"])
        argv = [mcp_python, MCP_SERVER, "http"] + (["--json"] if mcp_transport == "http-json" else [])
        if "token" in server_options:
            argv += ["--token", server_options["token"]]
        server = start_server(*argv, log=True)
        make.server = server
        url = f"http://127.0.0.1:{server.port}/mcp"
        config = server_options.get("config")
        return mcp.MCPClient(url, config) if config is not None else mcp.MCPClient(url)

    return make


@pytest.fixture
def stdio_client(mcp_python):
    from quillmar_engine import mcp

    return mcp.MCPClient([mcp_python, MCP_SERVER, "stdio"])


