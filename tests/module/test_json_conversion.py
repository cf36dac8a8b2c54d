import enum
import math

import pytest

from quillmar_engine import ChatMessage, ChatTool


def round_trip(value):
    return ChatTool(parameters=value).parameters


class FloatSub(float):
    pass


class Five:
    """An integer-like number that does not derive from int."""

    def __index__(self):
        return 5

    def __str__(self):
        return "5"


class Color(enum.IntEnum):
    RED = 3


@pytest.mark.parametrize("value, expected", [
    (None, None),
    (True, True),
    (False, False),
    (1, 1),
    (-2**63, -2**63),
    (2**63 - 1, 2**63 - 1),
    (2**63, 9.223372036854775808e18),
    (-2**63 - 1, float(-2**63 - 1)),
    (10**300, 1e300),
    (1.5, 1.5),
    (FloatSub(2.5), 2.5),
    (Color.RED, 3),
    ("t\u00e9xt \U0001F600", "t\u00e9xt \U0001F600"),
    ((1, "a"), [1, "a"]),
    ({}, {}),
    ([], []),
    ({1: "a", 2: "x", "1": "b"}, {"1": "b", "2": "x"}),
    ({"b": 1, "a": [1, {"c": None}]}, {"b": 1, "a": [1, {"c": None}]}),
    ({"s": {3}}, {"s": "{3}"}),
    (b"raw", "b'raw'"),
    (Five(), "5"),
])
def test_conversion_table(value, expected):
    result = round_trip(value)
    assert result == expected
    assert type(result) is type(expected)


def test_true_is_never_an_integer_and_key_order_is_kept():
    assert round_trip([True, 1])[0] is True
    assert list(round_trip({"z": 1, "a": 2, "m": 3})) == ["z", "a", "m"]
    assert list(round_trip({1: "a", 2: "x", "1": "b"})) == ["1", "2"]
    assert math.isnan(round_trip(float("nan")))


def test_objects_become_their_str():
    assert round_trip(ChatMessage(role="user", content="hi")) == "<ChatMessage role=user content=hi>"


@pytest.mark.parametrize("value", [10**400, [1, -10**400]])
def test_unconvertible_values(value):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        round_trip(value)


class SurrogateText:
    def __str__(self):
        return "x\udc80"


@pytest.mark.parametrize("value,where,position", [
    ("ab\ud800", "a str value", 2),
    ({"\ud800": 1}, "a dict key", 0),
    ({SurrogateText(): 1}, "the str\\(\\) of a dict key", 1),
    ([1, SurrogateText()], "the str\\(\\) of a value", 1),
])
def test_a_lone_surrogate_names_what_held_it(value, where, position):
    with pytest.raises(UnicodeEncodeError, match=f"in position {position}: surrogates not allowed in {where}$"):
        round_trip(value)


def test_python_errors_propagate():
    class BadKey:
        def __str__(self):
            raise KeyError("no text")

    class BadList(list):
        def __iter__(self):
            raise ValueError("no items")

    with pytest.raises(KeyError, match="no text"):
        round_trip({BadKey(): 1})
    with pytest.raises(ValueError, match="no items"):
        round_trip([BadList([1])])


class Key:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def test_a_colliding_key_from_str_keeps_the_first_position():
    value = {"a": 1, Key("b"): 2, "c": 3, Key("a"): 4, Key("c"): 5}
    assert list(round_trip(value).items()) == [("a", 4), ("b", 2), ("c", 5)]


@pytest.mark.parametrize("size", [9, 1000])
def test_colliding_keys_in_a_large_dict_keep_one_value_each(size):
    value = {f"k{i}": i for i in range(size)}
    value.update({Key(f"k{i}"): -i for i in range(0, size, 3)})
    value[Key("new")] = "last"
    expected = {f"k{i}": -i if i % 3 == 0 else i for i in range(size)}
    expected["new"] = "last"
    assert list(round_trip(value).items()) == list(expected.items())


def nested(depth, leaf=0):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def depth_of(value):
    depth = 0
    while isinstance(value, list):
        value, depth = value[0], depth + 1
    return depth


def test_nesting_up_to_the_limit_round_trips():
    assert depth_of(round_trip(nested(1000))) == 1000
    d = {}
    cursor = d
    for _ in range(999):
        cursor["x"] = {}
        cursor = cursor["x"]
    assert round_trip(d) is not None


@pytest.mark.parametrize("make", [
    lambda: nested(1001),
    lambda: nested(100000),
])
def test_too_deep_values_raise_recursion_error(make):
    with pytest.raises(RecursionError):
        round_trip(make())


def test_self_referencing_containers_raise_recursion_error():
    items = [1]
    items.append(items)
    mapping = {}
    mapping["self"] = mapping
    for value in (items, mapping, (items,)):
        with pytest.raises(RecursionError):
            round_trip(value)


def test_conversions_nested_through_str_share_the_depth_limit():
    deep_tool = ChatTool(parameters=nested(600))

    class Reads:
        """str() reads a deep engine value back into Python."""

        def __str__(self):
            return str(depth_of(deep_tool.parameters))

    assert round_trip(nested(300, Reads())) == nested(300, "600")
    with pytest.raises(RecursionError):
        round_trip(nested(500, Reads()))

    class Converts:
        """str() converts a Python value that contains this object again."""

        def __str__(self):
            return str(round_trip(nested(50, self)))

    with pytest.raises(RecursionError):
        round_trip(Converts())


def test_results_are_fresh_objects():
    tool = ChatTool(parameters={"type": "object", "n": [1]})
    first = tool.parameters
    first["n"].append(2)
    first["type"] = "changed"
    assert tool.parameters == {"type": "object", "n": [1]}
    assert tool.parameters is not tool.parameters
