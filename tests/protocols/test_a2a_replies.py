"""A2AClient against a scripted agent: cards and tasks whose members have the wrong type, and replies
about another task or context than the one asked for."""
import pytest

from protocol_peers import ScriptedAgent
from quillmar_engine import a2a

TASK = {"kind": "task", "id": "t1", "contextId": "c1", "status": {"state": "working"}}


@pytest.fixture
def agent():
    running = ScriptedAgent({"name": "scripted", "skills": []},
                            {"tasks/get": TASK, "tasks/cancel": TASK, "message/send": TASK})
    running.client = a2a.A2AClient(running.url)
    yield running
    running.close()


SKILL = "A2A agent card skill: "


@pytest.mark.parametrize("members, message", [
    ({"name": 5}, "A2A agent card: member 'name' must be a string"),
    ({"skills": [1, None, {"id": 5}, {"name": ["n"]}]}, SKILL + "expected a JSON object"),
    ({"skills": [None]}, SKILL + "expected a JSON object"),
    ({"skills": [{"id": 5}]}, SKILL + "member 'id' must be a string"),
    ({"skills": [{"name": ["n"]}]}, SKILL + "member 'name' must be a string"),
    ({"skills": [{}]}, SKILL + "member 'id' must be a string"),
    ({"skills": [{"id": "a", "description": 3}]}, SKILL + "member 'description' must be a string"),
    ({"skills": [{"id": "a", "tags": "t"}]}, SKILL + "member 'tags' must be an array"),
    ({"skills": [{"id": "a", "tags": [1]}]}, SKILL + "member 'tags' must be an array of strings"),
    ({"skills": [{"id": "a", "examples": [{}]}]}, SKILL + "member 'examples' must be an array of strings"),
    ({"skills": [{"id": "a", "inputModes": "text"}]}, SKILL + "member 'inputModes' must be an array"),
    ({"skills": [{"id": "a", "outputModes": [None]}]}, SKILL + "member 'outputModes' must be an array of strings"),
    ({"skills": {"id": "a"}}, "A2A agent card: member 'skills' must be an array"),
    ({"defaultInputModes": "text/plain"}, "A2A agent card: member 'defaultInputModes' must be an array"),
    ({"defaultOutputModes": [1]}, "A2A agent card: member 'defaultOutputModes' must be an array of strings"),
    ({"capabilities": True}, "A2A agent card: member 'capabilities' must be an object"),
    ({"capabilities": {"streaming": "yes"}}, "A2A agent card capabilities: member 'streaming' must be a boolean"),
    ({"capabilities": {"pushNotifications": 1}},
     "A2A agent card capabilities: member 'pushNotifications' must be a boolean"),
])
def test_card_members_of_the_wrong_type_raise(agent, members, message):
    agent.card.update(members)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        agent.client.fetch_agent_card()


def test_a_card_of_the_right_shape_lists_its_skills(agent):
    agent.card.update(skills=[{"id": "a", "name": "A", "tags": ["t"], "examples": [], "description": "d"},
                              {"name": "only-name", "inputModes": ["text/plain"]}],
                      capabilities={"streaming": True}, defaultInputModes=["text/plain"])
    card = agent.client.fetch_agent_card()
    assert card.skills == ["a", "only-name"] and card.streaming and card.default_input_modes == ["text/plain"]


@pytest.mark.parametrize("members, message", [
    ({"status": "working"}, "A2A task: member 'status' must be an object"),
    ({"status": {"state": "working", "message": "hi"}}, "A2A task status: member 'message' must be an object"),
    ({"history": {}}, "A2A task: member 'history' must be an array"),
    ({"history": [{"parts": {"kind": "text"}}]}, "A2A message: member 'parts' must be an array"),
    ({"artifacts": {}}, "A2A task: member 'artifacts' must be an array"),
])
@pytest.mark.parametrize("method", ["tasks/get", "tasks/cancel", "message/send"])
def test_task_members_of_the_wrong_type_raise(agent, method, members, message):
    agent.results[method] = dict(TASK, **members)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(agent.client, method, "t1", "c1")


def call(client, method, task_id, context_id):
    if method == "tasks/get":
        return client.get_task(task_id)
    if method == "tasks/cancel":
        return client.cancel_task(task_id)
    return client.send_message("hi", task_id, context_id)


MESSAGE = {"kind": "message", "messageId": "m1", "role": "agent", "parts": [{"kind": "text", "text": "ok"}]}


@pytest.mark.parametrize("method, result, task_id, context_id, what", [
    ("tasks/get", dict(TASK, id="t2"), "t1", "", "task"),
    ("tasks/cancel", dict(TASK, id="t2"), "t1", "", "task"),
    ("message/send", dict(TASK, id="t2"), "t1", "", "task"),
    ("message/send", dict(TASK, contextId="c2"), "", "c1", "context"),
    ("message/send", dict(MESSAGE, taskId="t2"), "t1", "", "task"),
    ("message/send", dict(MESSAGE, contextId="c2"), "t1", "c1", "context"),
])
def test_replies_about_another_task_are_refused(agent, method, result, task_id, context_id, what):
    agent.results[method] = result
    with pytest.raises(RuntimeError, match=f"^A2A {method}: the agent answered about another {what} than the one "
                                           "asked for$"):
        call(agent.client, method, task_id, context_id)


@pytest.mark.parametrize("method, result, task_id, context_id", [
    ("tasks/get", TASK, "t1", ""),
    ("tasks/cancel", TASK, "t1", ""),
    ("message/send", TASK, "", ""),
    ("message/send", TASK, "t1", "c1"),
    ("message/send", dict(MESSAGE, taskId="t1", contextId="c1"), "t1", "c1"),
    ("message/send", MESSAGE, "t1", "c1"),
])
def test_replies_about_the_task_asked_for_are_read(agent, method, result, task_id, context_id):
    agent.results[method] = result
    task = call(agent.client, method, task_id, context_id)
    assert (task.id, task.context_id) == ("t1", "c1")


OTHER_TASK = dict(MESSAGE, taskId="t2")
OTHER_CONTEXT = dict(MESSAGE, contextId="c2")


@pytest.mark.parametrize("members, message", [
    ({"history": [OTHER_TASK]}, "A2A task: a history message names another task than the task's own"),
    ({"history": [MESSAGE, OTHER_CONTEXT]}, "A2A task: a history message names another context than the task's own"),
    ({"status": {"state": "working", "message": OTHER_TASK}},
     "A2A task: the status message names another task than the task's own"),
    ({"status": {"state": "working", "message": OTHER_CONTEXT}},
     "A2A task: the status message names another context than the task's own"),
    ({"status": {"state": "bogus"}}, "A2A task status: member 'state' is not a task state: 'bogus'"),
    ({"id": None}, "A2A task: member 'id' must be a non-empty string"),
    ({"id": ""}, "A2A task: member 'id' must be a non-empty string"),
    ({"history": [dict(MESSAGE, role="system")]}, "A2A message: member 'role' must be 'user' or 'agent', not 'system'"),
    ({"history": [dict(MESSAGE, kind="task")]}, "A2A message: the record is of kind 'task', not 'message'"),
])
@pytest.mark.parametrize("method", ["tasks/get", "tasks/cancel", "message/send"])
def test_tasks_that_break_the_protocol_are_refused(agent, method, members, message):
    agent.results[method] = dict(TASK, **members)
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(agent.client, method, "t1", "c1")


@pytest.mark.parametrize("method, result, message", [
    ("tasks/get", MESSAGE, "A2A task: the record is of kind 'message', not 'task'"),
    ("tasks/cancel", MESSAGE, "A2A task: the record is of kind 'message', not 'task'"),
    ("message/send", {"kind": "bogus"},
     "A2A message/send: the agent answered with a record of kind 'bogus', neither a task nor a message"),
    ("message/send", {"kind": "status-update", "taskId": "t2", "contextId": "c1", "status": {"state": "completed"}},
     "A2A message/send: the agent answered with a record of kind 'status-update', neither a task nor a message"),
    ("message/send", dict(MESSAGE, role="system"), "A2A message: member 'role' must be 'user' or 'agent', not 'system'"),
])
def test_replies_of_another_kind_are_refused(agent, method, result, message):
    agent.results[method] = result
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(agent.client, method, "t1", "c1")


@pytest.mark.parametrize("state, expected", [
    ("unknown", a2a.TaskState.Unknown), ("input-required", a2a.TaskState.InputRequired),
    ("auth-required", a2a.TaskState.AuthRequired), ("canceled", a2a.TaskState.Canceled),
])
def test_every_task_state_the_protocol_defines_is_read(agent, state, expected):
    agent.results["tasks/get"] = dict(TASK, status={"state": state},
                                      history=[dict(MESSAGE, taskId="t1", contextId="c1"), MESSAGE])
    assert agent.client.get_task("t1").state == expected


@pytest.mark.parametrize("envelope, message", [
    ({"jsonrpc": "2.0", "id": 999, "result": TASK}, "tasks/get: response id does not match the request"),
    ({"jsonrpc": "2.0", "id": 999, "error": {"code": -32001, "message": "Task not found"}},
     "tasks/get: response id does not match the request"),
    ({"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}},
     "tasks/get failed: Parse error \\(JSON-RPC error -32700\\)"),
], ids=["result for another id", "error for another id", "error without an id"])
def test_json_rpc_replies_are_matched_by_id(agent, envelope, message):
    agent.envelopes["tasks/get"] = envelope
    with pytest.raises(RuntimeError, match=f"^A2A {message}$"):
        agent.client.get_task("t1")
