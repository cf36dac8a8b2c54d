"""MCPClient and MCPTool against servers built on the official MCP SDK, over every transport."""
import gc
import json
import os
import threading
import uuid

import pytest

from protocol_peers import MCP_SERVER
from quillmar_engine import Tool, mcp

# The first test to need a peer builds its virtual environment.
pytestmark = pytest.mark.timeout(300)

TOTAL_TOOLS = 29  # tests/protocols/peers/mcp_server.py: seven named tools and 22 fillers, 10 a page


def test_handshake(make_mcp_client):
    client = make_mcp_client()
    assert not client.is_initialized()
    assert client.initialize() is True
    assert client.initialize("again") is True  # idempotent
    assert client.is_initialized()
    result = client.get_initialize_result()
    assert result.protocol_version == "2025-11-25"
    assert result.server_info == {"name": "quillmar-test-peer", "version": "1.0.0"}
    assert result.instructions == "Tools for the quillmar MCP client tests."
    assert "tools" in result.capabilities
    assert result.raw["protocolVersion"] == "2025-11-25"


def test_paging_and_metadata(make_mcp_client):
    client = make_mcp_client()
    names, cursors = [], []
    page = client.list_tools()
    assert client.list_tools(None).raw == page.raw
    while True:
        names += [tool.name for tool in page.tools]
        assert page.meta == {"page_start": len(names) - len(page.tools)}
        if page.next_cursor is None:
            break
        cursors.append(page.next_cursor)
        page = client.list_tools(page.next_cursor)
    assert cursors == ["10", "20"] and len(names) == TOTAL_TOOLS

    definitions = client.get_tool_definitions()
    assert [d.name for d in definitions] == names
    echo = definitions[0]
    assert (echo.name, echo.title, echo.description) == ("echo", "Echo", "Returns its text.")
    assert echo.input_schema["required"] == ["text"]
    assert echo.annotations == {"readOnlyHint": True, "idempotentHint": True}
    assert echo.icons == [{"src": "https://example.invalid/echo.png", "mimeType": "image/png", "sizes": ["48x48"]}]
    assert echo.execution == {"taskSupport": "forbidden"}
    assert echo.meta == {"quillmar/test": "echo-meta"}
    assert echo.output_schema is None and echo.raw["name"] == "echo"
    add = definitions[1]
    assert add.output_schema["required"] == ["sum"] and add.title == "" and add.icons is None


def test_calls_keep_tool_errors_as_data(make_mcp_client):
    client = make_mcp_client()
    assert client.call_tool("echo", {"text": "hi"}) == {"content": [{"type": "text", "text": "hi"}],
                                                        "isError": False}
    result = client.call_tool_result("add", {"a": 2, "b": 3})
    assert result.structured_content == {"sum": 5} and result.is_error is False
    assert json.loads(result.content[0]["text"]) == {"sum": 5}
    assert result.raw["structuredContent"] == {"sum": 5} and result.meta == {}

    failed = client.call_tool_result("fail")
    assert failed.is_error is True
    assert "failed as asked" in failed.content[0]["text"]
    assert client.call_tool("fail")["isError"] is True


@pytest.mark.parametrize("arguments, sent", [
    (None, {}),
    ({}, {}),
    ({"n": 1, 2: [1.5, None, True]}, {"n": 1, "2": [1.5, None, True]}),
])
def test_call_arguments(stdio_client, arguments, sent):
    calls = [stdio_client.call_tool("arguments", arguments),
             stdio_client.call_tool_result("arguments", arguments).raw]
    if arguments is None:
        calls.append(stdio_client.call_tool("arguments"))
    for raw in calls:
        assert json.loads(raw["content"][0]["text"]) == sent


def test_protocol_errors_raise(stdio_client):
    with pytest.raises(mcp.MCPError, match="tools/list failed") as caught:
        stdio_client.list_tools("not-a-number")
    assert isinstance(caught.value, RuntimeError)


def test_tools_are_engine_tools(make_mcp_client):
    client = make_mcp_client()
    tools = client.get_tools()
    assert len(tools) == TOTAL_TOOLS
    assert all(isinstance(t, mcp.MCPTool) and isinstance(t, Tool) for t in tools)
    echo = tools[0]
    assert echo.get_name() == "echo"
    chat_tool = echo.get_definition()
    assert (chat_tool.name, chat_tool.description) == ("echo", "Returns its text.")
    assert chat_tool.parameters["required"] == ["text"]
    definition = echo.get_mcp_definition()
    assert definition.annotations == {"readOnlyHint": True, "idempotentHint": True}
    result = echo.execute_result({"text": "direct"})
    assert result.content == [{"type": "text", "text": "direct"}] and not result.is_error
    assert tools[2].execute_result().is_error is True
    with pytest.raises(TypeError):
        mcp.MCPTool()


def test_two_slow_calls_overlap(make_mcp_client):
    tools = {t.get_name(): t for t in make_mcp_client().get_tools()}
    group = uuid.uuid4().hex
    answers = []

    def call():
        result = tools["rendezvous"].execute_result({"group": group, "parties": 2})
        answers.append(result.content[0]["text"])

    threads = [threading.Thread(target=call) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # Each call waits until the other is in progress: both see it only when they overlap.
    assert answers == ["overlapped", "overlapped"]


def test_tool_outlives_client_and_child_exits_when_last_is_dropped(mcp_python):
    client = mcp.MCPClient([mcp_python, MCP_SERVER, "stdio"])
    tools = client.get_tools()
    pid_tool = next(t for t in tools if t.get_name() == "pid")
    definition = tools[0].get_mcp_definition()
    pid = int(pid_tool.execute_result().content[0]["text"])
    del client
    del tools
    gc.collect()
    assert pid_tool.execute_result().content[0]["text"] == str(pid)  # the session lives on in the tool
    assert definition.name == "echo"
    del pid_tool
    gc.collect()
    os.kill(pid, 0)  # `definition` keeps its tool, and with it the session, alive
    del definition
    gc.collect()
    with pytest.raises(ProcessLookupError):  # exited and reaped, not a zombie
        os.kill(pid, 0)


def test_views_keep_their_owner_alive(stdio_client):
    page = stdio_client.list_tools()
    first = page.tools[0]
    del page
    gc.collect()
    assert first.name == "echo" and first.raw["title"] == "Echo"
    result = stdio_client.call_tool_result("echo", {"text": "x"})
    content = result.content
    content.append("changed")
    assert result.content == [{"type": "text", "text": "x"}] and content is not result.content


@pytest.mark.parametrize("mcp_transport", ["http-sse", "http-json"], indirect=True)
def test_http_session_headers_and_end(make_mcp_client):
    client = make_mcp_client()
    client.call_tool("echo", {"text": "x"})
    server = make_mcp_client.server
    del client
    gc.collect()
    log = server.log()
    first, later = log[0], log[1:]
    assert first == {"method": "POST", "session": None, "protocol": None, "authorized": True}
    session = later[0]["session"]
    assert session
    assert all(e["session"] == session and e["protocol"] == "2025-11-25" for e in later)
    assert later[-1]["method"] == "DELETE"


@pytest.mark.parametrize("mcp_transport", ["http-sse"], indirect=True)
def test_bearer_token_is_sent_and_never_shown(make_mcp_client):
    config = mcp.MCPClientConfig()
    config.headers = [("Authorization", "Bearer right-token")]
    client = make_mcp_client(token="right-token", config=config)
    assert client.call_tool("echo", {"text": "ok"})["content"][0]["text"] == "ok"

    config.headers = [("Authorization", "Bearer wrong-secret-token")]
    url = f"http://127.0.0.1:{make_mcp_client.server.port}/mcp"
    with pytest.raises(mcp.MCPError) as caught:
        mcp.MCPClient(url, config).initialize()
    assert "401" in str(caught.value) and "wrong-secret-token" not in str(caught.value)


@pytest.mark.parametrize("mcp_transport", ["http-sse", "http-json"], indirect=True)
def test_a_limit_of_centuries_does_not_expire_at_once(make_mcp_client):
    config = mcp.MCPClientConfig()
    config.request_timeout = 1e10  # seconds; in nanoseconds beyond the steady clock's range
    client = make_mcp_client(config=config)
    assert client.call_tool("echo", {"text": "ok"})["content"][0]["text"] == "ok"
