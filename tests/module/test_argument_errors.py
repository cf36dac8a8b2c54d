import pytest

import quillmar_engine as q

KEY = "sk-test-7d41c0ffee9b2e55aa10"
DSN = f"postgresql://app:{KEY}@127.0.0.1:1/app"


def assign_headers(headers):
    config = q.mcp.MCPClientConfig()
    config.headers = headers


# Calls of bindings that take a secret, each refused for an argument other than the secret.
SECRET_CALLS = [
    ("postgres negative pool", lambda: q.PostgresCheckpointStore(DSN, -1)),
    ("postgres str pool", lambda: q.PostgresCheckpointStore(DSN, "8")),
    ("postgres huge pool", lambda: q.PostgresCheckpointStore(conn_str=DSN, pool_size=2**64)),
    ("postgres float pool", lambda: q.PostgresCheckpointStore(DSN, 1.5)),
    ("openai str timeout", lambda: q.OpenAIProvider(api_key=KEY, timeout_seconds="3")),
    ("openai negative limit", lambda: q.OpenAIProvider(KEY, max_stream_line_bytes=-1)),
    ("schema None timeout", lambda: q.SchemaProvider("openai", api_key=KEY, timeout_seconds=None)),
    ("mcp url with credentials", lambda: q.mcp.MCPClient(f"http://app:{KEY}@127.0.0.1/mcp", 5)),
    ("mcp argv with token", lambda: q.mcp.MCPClient(["server", f"--token={KEY}"], 5)),
    ("mcp headers", lambda: assign_headers([("Authorization", f"Bearer {KEY}"), 5])),
    ("a2a url with credentials", lambda: q.a2a.A2AClient(f"https://app:{KEY}@127.0.0.1/", 5)),
]


@pytest.mark.parametrize("call", [c[1] for c in SECRET_CALLS], ids=[c[0] for c in SECRET_CALLS])
def test_refused_arguments_of_secret_taking_bindings_show_types_only(call):
    with pytest.raises(TypeError, match="incompatible") as caught:
        call()
    error = caught.value
    assert "Invoked with arguments of types: " in str(error)
    assert KEY not in str(error) and KEY not in repr(error)
    assert error.__cause__ is None and error.__context__ is None


def test_a_secret_holding_a_lone_surrogate_is_named_but_not_shown():
    with pytest.raises(ValueError, match="^argument 'api_key' of OpenAIProvider\\(\\) holds a lone surrogate at "
                                         "position 28, which cannot be encoded as UTF-8$") as caught:
        q.OpenAIProvider(api_key=KEY + "\udc00")
    assert KEY not in repr(caught.value.args)


def test_guarded_members_still_work():
    class Provider(q.OpenAIProvider):
        def __init__(self):
            super().__init__(api_key=KEY, base_url="http://127.0.0.1:9", allow_insecure_loopback=True)

    assert Provider().get_name() == "openai"
    config = q.mcp.MCPClientConfig()
    config.headers = [("Authorization", "Bearer x")]
    assert config.headers == [("Authorization", "Bearer x")]
    assert "api_key: str" in q.OpenAIProvider.__init__.__doc__


@pytest.fixture
def engine():
    class Quiet(q.GraphNode):
        def run(self, input):
            return None

    q.NodeFactory.register_type("argument_errors_quiet", lambda name, config, ctx: Quiet(name))
    definition = {"topology_version": 1, "name": "g", "channels": {"c": {"reducer": "overwrite"}},
                  "nodes": {"a": {"type": "argument_errors_quiet"}},
                  "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}
    return q.GraphEngine.compile(definition, q.NodeContext(), q.InMemoryCheckpointStore())


BAD = "th\ud800read"

ID_CALLS = [
    (lambda e: q.RunConfig(BAD), "argument 1 of RunConfig\\(\\)"),
    (lambda e: setattr(q.RunConfig(), "thread_id", BAD), "the value assigned to RunConfig.thread_id"),
    (lambda e: e.get_state(BAD), "argument 1 of GraphEngine.get_state\\(\\)"),
    (lambda e: e.get_state_history(thread_id=BAD), "argument 'thread_id' of GraphEngine.get_state_history\\(\\)"),
    (lambda e: e.update_state("t", {"c": 1}, BAD), "argument 3 of GraphEngine.update_state\\(\\)"),
    (lambda e: e.fork("t", BAD), "argument 2 of GraphEngine.fork\\(\\)"),
    (lambda e: e.resume(BAD), "argument 1 of GraphEngine.resume\\(\\)"),
    (lambda e: e.resume_from(q.RunConfig("t"), BAD), "argument 2 of GraphEngine.resume_from\\(\\)"),
    (lambda e: q.InMemoryCheckpointStore().load_by_id(BAD), "argument 1 of CheckpointStore.load_by_id\\(\\)"),
    (lambda e: setattr(q.Checkpoint(), "id", BAD), "the value assigned to Checkpoint.id"),
    (lambda e: q.InMemoryStore().put(["a", BAD], "k", 1), "item 1 of argument 1 of InMemoryStore.put\\(\\)"),
    (lambda e: e.update_state("t", {"c": BAD}), "a str value"),
    (lambda e: e.update_state("t", {BAD: 1}), "a dict key"),
    (lambda e: q.validate({"nodes": {BAD: {"type": "llm_call"}}, "edges": []}), "a dict key"),
]


@pytest.mark.parametrize("call,where", ID_CALLS)
def test_a_lone_surrogate_in_an_id_or_name_raises_unicode_encode_error(engine, call, where):
    with pytest.raises(UnicodeEncodeError, match=f"can't encode character '\\\\ud800' in position 2: "
                                                 f"surrogates not allowed in {where}$"):
        call(engine)
