"""``GraphEngine.get_state_view``: a thread's latest channel values as attributes or as a typed model."""


class StateView:
    """Channel values of one checkpoint as read-only attributes (``view.messages``)."""

    __slots__ = ("_values",)

    def __init__(self, values):
        object.__setattr__(self, "_values", dict(values))

    def __getattr__(self, name):
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError(f"state has no channel {name!r}") from None

    def __setattr__(self, name, value):
        raise AttributeError("StateView is read-only; use GraphEngine.update_state to change a thread")

    def __dir__(self):
        return sorted(self._values)

    def to_dict(self):
        return dict(self._values)

    def __repr__(self):
        return f"StateView({self._values!r})"


def get_state_view(self, thread_id, model=None):
    """Latest channel values of thread_id, or None when the thread has no checkpoint.

    Without ``model`` the values come back as a ``StateView`` (``view.messages``). With ``model`` they
    are handed to that class: a Pydantic model (``model_validate`` or ``parse_obj``) validates them,
    any other class is called with the channel values as keyword arguments.
    """
    state = self.get_state(thread_id)
    if state is None:
        return None
    values = {name: channel["value"] for name, channel in state["channels"].items()}
    if model is None:
        return StateView(values)
    if hasattr(model, "model_validate"):
        return model.model_validate(values)
    if hasattr(model, "parse_obj"):
        return model.parse_obj(values)
    return model(**values)
