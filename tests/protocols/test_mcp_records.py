"""The mcp submodule's configuration and record classes."""
import datetime
import sys

import pytest

from quillmar_engine import mcp

ms = datetime.timedelta(milliseconds=1)
us = datetime.timedelta(microseconds=1)


def test_submodule():
    assert sys.modules[mcp.__name__] is mcp and mcp.__name__.endswith("._quillmar.mcp")
    assert mcp.__doc__.startswith("MCP (Model Context Protocol) client")
    assert issubclass(mcp.MCPError, RuntimeError) and mcp.MCPError.__module__ == mcp.__name__
    for record in (mcp.InitializeResult, mcp.ToolDefinition, mcp.ListToolsPage, mcp.CallToolResult):
        with pytest.raises(TypeError):
            record()


@pytest.mark.parametrize("value, stored", [
    (datetime.timedelta(microseconds=1999), ms),
    (2.5, 2500 * ms),
    (-us, datetime.timedelta(0)),
    (-1500 * ms, datetime.timedelta(seconds=-1.5)),
    (datetime.timedelta(days=-3, microseconds=1), datetime.timedelta(days=-3) + ms),
    (0.0, datetime.timedelta(0)),
])
def test_request_timeout_conversion(value, stored):
    config = mcp.MCPClientConfig()
    config.request_timeout = value
    assert config.request_timeout == stored


@pytest.mark.parametrize("value, error", [
    (5, TypeError), ("1", TypeError), (None, TypeError),
    (float("nan"), ValueError), (float("inf"), OverflowError), (1e17, OverflowError),
    (datetime.timedelta.max, OverflowError), (datetime.timedelta.min, OverflowError),
])
def test_bad_request_timeout_keeps_the_old_value(value, error):
    config = mcp.MCPClientConfig()
    config.request_timeout = 7.0
    with pytest.raises(error):
        config.request_timeout = value
    assert config.request_timeout == datetime.timedelta(seconds=7)


@pytest.mark.parametrize("value, stored", [
    ([("Authorization", "Bearer t")], [("Authorization", "Bearer t")]),
    ((("a", "1"), ["b", "2"]), [("a", "1"), ("b", "2")]),
    ({"a": "1", "b": "2"}.items(), [("a", "1"), ("b", "2")]),
    ((pair for pair in [("g", "1")]), [("g", "1")]),
    ([], []),
])
def test_headers(value, stored):
    config = mcp.MCPClientConfig()
    config.headers = value
    assert config.headers == stored
    config.headers.append(("x", "y"))  # a copy: the configuration keeps its list
    assert config.headers == stored


@pytest.mark.parametrize("value", [{"a": "1"}, [("a", "1", "2")], [("a", 1)], "ab", None])
def test_bad_headers_keep_the_old_list(value):
    config = mcp.MCPClientConfig()
    config.headers = [("keep", "me")]
    with pytest.raises(TypeError):
        config.headers = value
    assert config.headers == [("keep", "me")]


@pytest.mark.parametrize("args", [("http://127.0.0.1:1/mcp", None), (["x"], mcp.MCPClientConfig()), ([1],), (None,)])
def test_constructor_arguments_of_the_wrong_type(args):
    with pytest.raises(TypeError):
        mcp.MCPClient(*args)


@pytest.mark.parametrize("url", ["ftp://127.0.0.1/mcp", "http://10.1.2.3/mcp", "no url at all"])
def test_refused_urls(url):
    with pytest.raises(mcp.MCPError) as caught:
        mcp.MCPClient(url)
    assert url not in str(caught.value)
