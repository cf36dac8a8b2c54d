"""A2AClient against agents built on the A2A SDK, and against agents that never answer."""
import socket

import pytest

from protocol_peers import A2A_AGENT, ScriptedAgent
from quillmar_engine import a2a

# The first test to need a peer builds its virtual environment.
pytestmark = pytest.mark.timeout(300)


@pytest.fixture
def task_agent(a2a_python, start_server):
    return start_server(a2a_python, A2A_AGENT, "task", log=True)


@pytest.fixture
def task_client(task_agent):
    return a2a.A2AClient(f"http://127.0.0.1:{task_agent.port}")


def test_agent_card_is_fetched_once_and_refetched_on_force(task_agent, task_client):
    card = task_client.fetch_agent_card()
    assert (card.name, card.version, card.protocol_version) == ("task agent", "1.2.3", "0.3.0")
    assert card.preferred_transport == "JSONRPC" and card.url == "http://127.0.0.1:9/unreachable"
    assert card.default_input_modes == ["text/plain"] and card.default_output_modes == ["text/plain"]
    assert card.streaming is True and card.push_notifications is False
    assert card.skills == ["shout", "hold"]
    assert repr(card) == "<a2a.AgentCard name=task agent url=http://127.0.0.1:9/unreachable skills=[2]>"

    again = task_client.fetch_agent_card()
    assert again is not card and again.name == card.name
    card_requests = [e for e in task_agent.log() if e["path"] == "/.well-known/agent-card.json"]
    assert len(card_requests) == 1
    task_client.fetch_agent_card(force=True)
    assert len([e for e in task_agent.log() if e["path"] == "/.well-known/agent-card.json"]) == 2


def test_send_get_and_cancel(task_agent, task_client):
    task_client.fetch_agent_card()  # its url is unreachable: requests must keep going to the base URL
    task = task_client.send_message("hello")
    assert task.state == a2a.TaskState.Completed
    assert task.id and task.context_id
    assert repr(task) == f"<a2a.Task id={task.id} state=completed>"
    sent = task.history[0]
    assert sent.role == a2a.Role.User and [p.text for p in sent.parts] == ["hello"]

    fetched = task_client.get_task(task.id)
    assert (fetched.id, fetched.context_id, fetched.state) == (task.id, task.context_id, a2a.TaskState.Completed)

    held = task_client.send_message("hold")
    assert held.state == a2a.TaskState.InputRequired
    continued = task_client.send_message("shout", held.id, held.context_id)
    assert continued.id == held.id and continued.state == a2a.TaskState.Completed

    held = task_client.send_message("hold")
    canceled = task_client.cancel_task(held.id)
    assert canceled.id == held.id and canceled.state == a2a.TaskState.Canceled
    assert task_client.get_task(held.id).state == a2a.TaskState.Canceled
    assert {(e["method"], e["path"]) for e in task_agent.log()} == {
        ("GET", "/.well-known/agent-card.json"), ("POST", "/")}


@pytest.mark.parametrize("call, message", [
    (lambda c: c.get_task("no-such-task"), "tasks/get failed: Task not found"),
    (lambda c: c.cancel_task("no-such-task"), "tasks/cancel failed"),
])
def test_agent_errors_raise(task_client, call, message):
    with pytest.raises(RuntimeError, match=message):
        call(task_client)


def test_agent_answering_with_a_message(a2a_python, start_server):
    agent = start_server(a2a_python, A2A_AGENT, "message")
    task = a2a.A2AClient(f"http://127.0.0.1:{agent.port}/").send_message("ping", "", "ctx-1")
    assert task.state == a2a.TaskState.Completed and task.context_id == "ctx-1"
    sent, reply = task.history
    assert (sent.role, reply.role) == (a2a.Role.User, a2a.Role.Agent)
    assert [p.text for p in reply.parts] == ["echo: ping"]


def test_interpreter_lock_is_released_while_waiting():
    """The agent here is Python code in this process: it can answer only while the client waits
    without holding the interpreter lock."""
    card = {"name": "in-process", "url": "http://127.0.0.1:9/", "skills": []}
    task = {"kind": "task", "id": "t1", "contextId": "c1", "status": {"state": "working"}}
    agent = ScriptedAgent(card, {"tasks/get": task})
    try:
        client = a2a.A2AClient(agent.url)
        client.set_timeout(20)
        assert client.fetch_agent_card().name == "in-process"
        assert client.get_task("t1").state == a2a.TaskState.Working
    finally:
        agent.close()


def closed_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


@pytest.mark.parametrize("call", [
    lambda c: c.fetch_agent_card(), lambda c: c.send_message("x"), lambda c: c.get_task("t"),
    lambda c: c.cancel_task("t"),
])
def test_unreachable_and_stalled_agents_raise(silent_port, call):
    refused = a2a.A2AClient(f"http://127.0.0.1:{closed_port()}")
    with pytest.raises(RuntimeError, match="refused"):
        call(refused)
    stalled = a2a.A2AClient(f"http://127.0.0.1:{silent_port}")
    stalled.set_timeout(1)
    with pytest.raises(RuntimeError, match="(?i)time"):
        call(stalled)


@pytest.mark.parametrize("seconds", [float("nan"), float("inf"), -float("inf"), 2.0 ** 31, -2.0 ** 31 - 1, 1e300])
def test_timeouts_without_a_whole_second_count_raise(seconds):
    client = a2a.A2AClient("http://127.0.0.1:1")
    with pytest.raises((ValueError, OverflowError)):
        client.set_timeout(seconds)


@pytest.mark.parametrize("seconds", [2.9, 0.5, -1.5, 7, 2 ** 31 - 1, -2 ** 31])
def test_timeouts_in_range_are_accepted(seconds):
    a2a.A2AClient("http://127.0.0.1:1").set_timeout(seconds)


def test_client_arguments():
    client = a2a.A2AClient("https://agent.example.com/a2a")
    assert client.base_url == "https://agent.example.com/a2a"
    with pytest.raises(AttributeError):
        client.base_url = "x"
    with pytest.raises(TypeError):
        client.get_task("t1", 2 ** 31)
    for url in ["ftp://agent", "not a url", "http://10.0.0.1/agent"]:
        with pytest.raises(ValueError):
            a2a.A2AClient(url)


@pytest.mark.timeout(30)  # a limit of none would wait for ever
@pytest.mark.parametrize("seconds", [0.5, 0])
def test_a_limit_of_no_whole_second_is_the_shortest_limit(silent_port, seconds):
    stalled = a2a.A2AClient(f"http://127.0.0.1:{silent_port}")
    stalled.set_timeout(seconds)
    with pytest.raises(RuntimeError, match="(?i)time"):
        stalled.get_task("t")
