import gc
import os
import textwrap

import pytest

from quillmar_engine import (ChannelWrite, ChannelWriteList, ChatMessage, ChatMessageList, ChatTool, ChatToolList,
                             CompletionParams, ChatCompletion, Send, SendList, ToolCall, ToolCallList)


def messages(*contents):
    return ChatMessageList([ChatMessage(role="user", content=c) for c in contents])


def contents(items):
    return [m.content for m in items]


def test_append_copies_and_indexing_is_live():
    p = CompletionParams()
    msg = ChatMessage(role="user", content="hi")
    p.messages.append(msg)
    msg.content = "changed"
    assert contents(p.messages) == ["hi"]
    p.messages[0].content = "x"
    assert p.messages[0].content == "x"


@pytest.mark.parametrize("index, expected", [(-1, "c"), (0, "a"), (2, "c"), (3, IndexError), (-4, IndexError)])
def test_index_wrapping(index, expected):
    items = messages("a", "b", "c")
    if expected is IndexError:
        with pytest.raises(IndexError):
            items[index]
    else:
        assert items[index].content == expected


@pytest.mark.parametrize("index, ok", [(3, True), (-3, True), (-100, False), (4, False)])
def test_insert_positions(index, ok):
    items = messages("a", "b", "c")
    if ok:
        items.insert(index, ChatMessage(content="new"))
        assert len(items) == 4 and "new" in contents(items)
    else:
        with pytest.raises(IndexError):
            items.insert(index, ChatMessage(content="new"))
        assert contents(items) == ["a", "b", "c"]


def test_insert_at_length_appends():
    items = messages("a")
    items.insert(1, ChatMessage(content="b"))
    assert contents(items) == ["a", "b"]


def test_pop_and_delete():
    items = messages("a", "b", "c", "d", "e")
    assert items.pop().content == "e"
    assert items.pop(0).content == "a"
    del items[-1]
    assert contents(items) == ["b", "c"]
    with pytest.raises(IndexError):
        ChatMessageList().pop()
    with pytest.raises(IndexError):
        items.pop(5)


@pytest.mark.parametrize("selection", [slice(None, None, 2), slice(None, None, -2), slice(1, 6, 3), slice(5, 0, -1),
                                       slice(2, 4), slice(4, 2)])
def test_slices_follow_list_rules(selection):
    names = [str(i) for i in range(7)]
    items = messages(*names)
    assert contents(items[selection]) == names[selection]
    del items[selection]
    del names[selection]
    assert contents(items) == names


def test_slice_assignment():
    items = messages("a", "b", "c")
    items[0:2] = messages("x", "y")
    assert contents(items) == ["x", "y", "c"]
    with pytest.raises(RuntimeError, match="^Left and right hand size of slice assignment have different sizes!$"):
        items[0:2] = messages("1", "2", "3")
    assert contents(items) == ["x", "y", "c"]
    items[:] = items
    assert contents(items) == ["x", "y", "c"]


def test_slice_bounds_that_change_the_list_are_fitted_afterwards():
    items = messages("a", "b", "c", "d")

    class Clears:
        def __index__(self):
            items.clear()
            return 0

    assert len(items[Clears():4]) == 0
    items.extend(messages("a", "b", "c", "d"))
    del items[Clears():4]
    assert len(items) == 0
    items.extend(messages("a", "b"))
    items[Clears():2] = ChatMessageList()
    assert len(items) == 0


def test_extend_and_constructors():
    items = messages("a")
    items.extend(messages("b"))
    items.extend(m for m in [ChatMessage(content="c")])
    with pytest.raises(RuntimeError, match="Unable to cast"):
        items.extend([ChatMessage(content="d"), 5])
    assert contents(items) == ["a", "b", "c"]
    copy = ChatMessageList(items)
    copy[0].content = "changed"
    assert items[0].content == "a"
    assert contents(ChatMessageList((ChatMessage(content="t"),))) == ["t"]
    assert not ChatMessageList() and items


def test_plain_lists_convert_only_where_a_list_type_is_expected():
    p = CompletionParams()
    p.messages = [ChatMessage(content="a"), ChatMessage(content="b")]
    assert contents(p.messages) == ["a", "b"]
    for bad in ((ChatMessage(),), [1, 2]):
        with pytest.raises(TypeError):
            p.messages = bad
    assert contents(p.messages) == ["a", "b"]

    class Messages(list):
        pass

    p.messages = Messages([ChatMessage(content="sub")])
    assert contents(p.messages) == ["sub"]


def test_missing_list_operations():
    items = messages("a")
    for name in ("__contains__", "count", "index", "remove", "sort", "reverse", "copy", "__add__", "__mul__"):
        assert not hasattr(items, name)


@pytest.mark.parametrize("cls, element", [(ChatToolList, ChatTool), (ToolCallList, ToolCall)])
def test_other_list_types(cls, element):
    items = cls([element(name="a")])
    items.append(element(name="b"))
    items[0].name = "z"
    assert [i.name for i in items] == ["z", "b"]
    assert cls.__doc__ == f"List of {element.__name__}. Same live-mutation semantics as ChatMessageList."


def test_graph_value_list_types_exist():
    assert len(ChannelWriteList()) == 0 and len(SendList()) == 0
    assert len(ChatMessageList.__doc__) == 234 and "\u2014 so" in ChatMessageList.__doc__


# Every list type: its class, how to make an element named by a text, and the attribute naming it.
LIST_TYPES = {
    "ChatMessageList": (ChatMessageList, lambda name: ChatMessage(content=name), "content"),
    "ChatToolList": (ChatToolList, lambda name: ChatTool(name=name), "name"),
    "ToolCallList": (ToolCallList, lambda name: ToolCall(id=name), "id"),
    "ChannelWriteList": (ChannelWriteList, lambda name: ChannelWrite(name, 0), "channel"),
    "SendList": (SendList, lambda name: Send(name, {}), "target_node"),
}
LARGE = 240_000


@pytest.mark.timeout(20)
@pytest.mark.parametrize("kind", LIST_TYPES)
@pytest.mark.parametrize("selection", [slice(None, None, -2), slice(1, LARGE - 1, 3)],
                         ids=["every other backwards", "every third inside"])
def test_large_slices_are_deleted_and_assigned_in_one_pass(kind, selection):
    cls, make, attribute = LIST_TYPES[kind]
    names = [str(i) for i in range(LARGE)]
    items = cls([make(name) for name in names])
    names_of = lambda values: [getattr(v, attribute) for v in values]
    moved, last, before = items[LARGE - 2], items[LARGE - 1], items[0]
    shown = {view: getattr(view, attribute) for view in (moved, last)}

    del items[selection]
    del names[selection]
    assert names_of(items) == names
    # Views of elements that moved or went keep what they showed, on copies of their own.
    assert {view: getattr(view, attribute) for view in shown} == shown
    setattr(moved, attribute, "detached")
    assert "detached" not in names_of(items)
    if selection.start == 1:  # the element before the slice stayed where it was: its view is live
        setattr(before, attribute, "live")
        names[0] = "live"
        assert names_of(items)[0] == "live"

    count = len(range(*selection.indices(len(names))))
    names[selection] = [f"new {i}" for i in range(count)]
    items[selection] = cls([make(f"new {i}") for i in range(count)])
    assert names_of(items) == names


# Views must never outlive the storage they point into: after the list (or the record holding it)
# moves or frees that storage, a view keeps working on its own copy.

def grow(items, n=2000):
    for i in range(n):
        items.append(ChatMessage(content=f"filler {i}"))


@pytest.mark.parametrize("mutate", [
    grow,
    lambda items: items.clear(),
    lambda items: items.insert(0, ChatMessage(content="first")),
    lambda items: items.pop(0),
    lambda items: items.pop(),
    lambda items: items.__delitem__(slice(None)),
    lambda items: items.extend([ChatMessage()] * 500),
])
def test_views_survive_every_mutation(mutate):
    items = messages("keep")
    items[0].tool_calls.append(ToolCall(id="t1", name="search"))
    view = items[0]
    calls = view.tool_calls
    call = calls[0]
    mutate(items)
    gc.collect()
    assert view.content == "keep" and call.id == "t1" and len(calls) == 1
    view.content = "still usable"
    call.name = "renamed"
    assert view.content == "still usable" and view.tool_calls[0].name == "renamed"


def test_detached_parent_keeps_its_nested_views_live():
    items = messages("a")
    view = items[0]
    calls = view.tool_calls
    grow(items)
    calls.append(ToolCall(id="late"))
    assert [c.id for c in view.tool_calls] == ["late"]
    assert len(items[0].tool_calls) == 0


def test_element_views_shift_safely_within_capacity():
    items = messages("a", "b", "c")
    items.pop()
    views = [items[0], items[1]]
    items.insert(0, ChatMessage(content="new"))
    assert contents(views) == ["a", "b"]
    assert contents(items) == ["new", "a", "b"]


def test_setitem_keeps_the_element_view_and_detaches_what_it_held():
    items = messages("a")
    items[0].tool_calls.extend([ToolCall(id=str(i)) for i in range(3)])
    element = items[0]
    old_call = element.tool_calls[1]
    replacement = ChatMessage(content="b", tool_calls=[ToolCall(id="z")])
    items[0] = replacement
    assert element.content == "b"
    assert old_call.id == "1"


@pytest.mark.parametrize("reassign", [
    lambda p: setattr(p, "messages", [ChatMessage(content="new")]),
    lambda p: setattr(p, "messages", ChatMessageList()),
    lambda p: setattr(p, "messages", p.messages),
])
def test_property_setter_detaches_views(reassign):
    p = CompletionParams(messages=[ChatMessage(content="old", tool_calls=[ToolCall(id="c")])])
    message = p.messages[0]
    nested = p.messages[0].tool_calls[0]
    reassign(p)
    gc.collect()
    assert message.content == "old" and nested.id == "c"


def test_record_member_views_survive_reassignment():
    c = ChatCompletion()
    c.message.tool_calls = [ToolCall(id=str(i)) for i in range(4)]
    calls = c.message.tool_calls
    call = calls[2]
    c.message = ChatMessage(content="new", tool_calls=[ToolCall(id="n")] * 50)
    assert call.id == "2"
    assert len(calls) == 50 and c.message.content == "new"
    m = ChatMessage(tool_calls=[ToolCall(id="x")])
    first = m.tool_calls[0]
    m.tool_calls = []
    assert first.id == "x" and len(m.tool_calls) == 0


def test_iteration_is_safe_while_the_list_changes():
    items = messages("a", "b")
    seen = []
    for m in items:
        seen.append(m)
        if len(items) < 200:
            items.append(ChatMessage(content=f"more{len(items)}"))
    assert len(seen) == 200 and seen[0].content == "a"
    for m in items:
        m.content += "!"
    assert all(c.endswith("!") for c in contents(items))
    it = iter(messages("only"))
    assert next(it).content == "only"
    with pytest.raises(StopIteration):
        next(it)
    items = messages("a", "b", "c")
    it = iter(items)
    next(it)
    items.clear()
    with pytest.raises(StopIteration):
        next(it)


def test_views_keep_their_owner_alive():
    view = CompletionParams(messages=[ChatMessage(content="owned")]).messages[0]
    gc.collect()
    assert view.content == "owned"
    calls = ChatMessage(tool_calls=[ToolCall(id="q")]).tool_calls
    gc.collect()
    assert calls[0].id == "q"


STRESS = textwrap.dedent("""
    import gc, random
    from quillmar_engine import ChatMessage, ChatMessageList, ToolCall, CompletionParams, ChatCompletion
    rng = random.Random(7)
    p = CompletionParams(messages=[ChatMessage(content="m%d" % i, tool_calls=[ToolCall(id="t%d" % i)]) for i in range(5)])
    held = []
    for step in range(4000):
        items = p.messages
        if len(items) and rng.random() < 0.5:
            i = rng.randrange(len(items))
            held.append((items[i], items[i].content))
            if len(items[i].tool_calls):
                held.append((items[i].tool_calls[0], items[i].tool_calls[0].id))
        op = rng.randrange(9)
        if op == 0: items.append(ChatMessage(content="a%d" % step, tool_calls=[ToolCall(id="x%d" % step)]))
        elif op == 1 and len(items): items.pop(rng.randrange(len(items)))
        elif op == 2: items.insert(rng.randrange(len(items) + 1), ChatMessage(content="i%d" % step))
        elif op == 3 and len(items): del items[rng.randrange(len(items)):]
        elif op == 4: p.messages = [ChatMessage(content="r%d" % step, tool_calls=[ToolCall(id="y")])]
        elif op == 5 and len(items): items[rng.randrange(len(items))] = ChatMessage(content="s%d" % step)
        elif op == 6 and len(items): items[rng.randrange(len(items))].tool_calls.extend([ToolCall(id="e")] * 3)
        elif op == 7: items.extend([ChatMessage(content="x")] * rng.randrange(5))
        elif op == 8 and len(items): items[0].tool_calls = []
        if len(held) > 300:
            held = held[-100:]
        gc.collect() if step % 500 == 0 else None
    for view, value in held:
        actual = view.content if isinstance(view, ChatMessage) else view.id
        assert isinstance(actual, str)
    print("ok", len(held))
""")


def test_random_mutations_under_poisoned_free(run_python):
    # glibc fills freed memory with a pattern and checks the heap: a view reading freed storage
    # shows garbage or aborts.
    out = run_python(STRESS, env={"MALLOC_PERTURB_": "165", "MALLOC_CHECK_": "3"}, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("ok")
