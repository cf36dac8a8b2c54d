"""The a2a submodule's enumerations and records."""
import gc
import sys

import pytest

from quillmar_engine import a2a


def test_submodule_and_enumerations():
    assert sys.modules[a2a.__name__] is a2a
    assert a2a.__doc__.startswith("Agent-to-Agent protocol")
    assert [int(getattr(a2a.TaskState, n)) for n in (
        "Submitted", "Working", "InputRequired", "Completed", "Canceled", "Failed", "Rejected", "AuthRequired",
        "Unknown")] == list(range(9))
    assert (int(a2a.Role.User), int(a2a.Role.Agent)) == (0, 1)
    assert not hasattr(a2a, "Completed") and not hasattr(a2a, "User")


def text_part(kind, text):
    part = a2a.Part()
    part.kind, part.text = kind, text
    return part


@pytest.mark.parametrize("kind, text, shown", [
    ("text", "a" * 40, '<a2a.Part kind=text text="' + "a" * 40 + '">'),
    ("text", "a" * 41, '<a2a.Part kind=text text="' + "a" * 40 + '\u2026">'),
    ("text", 'say "hi"', '<a2a.Part kind=text text="say "hi"">'),
    ("text", "", '<a2a.Part kind=text text="">'),
    ("file", "hidden", "<a2a.Part kind=file>"),
    ("Text", "hidden", "<a2a.Part kind=Text>"),
    ("", "hidden", "<a2a.Part kind=>"),
    ("text", "a" * 39 + "\u00e9", '<a2a.Part kind=text text="' + "a" * 39 + '\u2026">'),  # never splits a character
])
def test_part_repr(kind, text, shown):
    assert repr(text_part(kind, text)) == shown


def test_text_part():
    part = a2a.Part.text_part("hi")
    assert (part.kind, part.text, repr(part)) == ("text", "hi", '<a2a.Part kind=text text="hi">')


def test_message_optional_ids():
    message = a2a.Message()
    assert message.task_id == "" and message.context_id == ""
    message.task_id = "abc"
    assert message.task_id == "abc"
    message.task_id = ""
    assert message.task_id == ""
    message.context_id = "ctx"
    with pytest.raises(TypeError):
        message.context_id = None
    assert message.context_id == "ctx"
    with pytest.raises(TypeError):
        message.role = 1
    role = message.role
    message.role = a2a.Role.Agent
    assert role == a2a.Role.User and message.role == a2a.Role.Agent


def test_list_members_are_views_and_writes_copy():
    message = a2a.Message()
    part = a2a.Part.text_part("first")
    message.parts = [part]
    part.text = "changed later"
    assert message.parts[0].text == "first"

    parts = message.parts
    parts.append(a2a.Part.text_part("not added"))
    assert len(message.parts) == 1
    parts[0].text = "through the view"
    assert message.parts[0].text == "through the view"

    with pytest.raises(TypeError):
        message.parts = [part, "not a part"]
    assert [p.text for p in message.parts] == ["through the view"]

    old_view = message.parts[0]
    message.parts = (a2a.Part.text_part("new"),)
    old_view.text = "detached"  # the replaced storage stays valid but no longer reaches the message
    assert [p.text for p in message.parts] == ["new"] and old_view.text == "detached"


def test_views_keep_their_owner_alive():
    task = a2a.Task()
    message = a2a.Message()
    message.parts = [a2a.Part.text_part("deep")]
    task.history = [message]
    part = task.history[0].parts[0]
    del message
    gc.collect()
    task.history = []  # the view of a part inside a replaced message keeps a copy of it
    assert part.text == "deep"
    del task
    gc.collect()
    part.text = "still usable"
    assert part.text == "still usable"


def test_read_only_members():
    task = a2a.Task()
    assert task.state == a2a.TaskState.Unknown
    with pytest.raises(AttributeError):
        task.state = a2a.TaskState.Completed
    card = a2a.AgentCard()
    with pytest.raises(AttributeError):
        card.name = "x"
    assert repr(card) == "<a2a.AgentCard name= url= skills=[0]>"
    assert repr(task) == "<a2a.Task id= state=unknown>"
