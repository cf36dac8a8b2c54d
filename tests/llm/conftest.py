import pytest

from quillmar_engine import ChatCompletion, ChatMessage, CompletionParams, Provider


def completion(content, role="assistant"):
    result = ChatCompletion()
    result.message.role = role
    result.message.content = content
    return result


class EchoProvider(Provider):
    """Answers with the last message's content and records what it was given."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def complete(self, params):
        self.seen.append(params)
        return completion("echo:" + (params.messages[-1].content if len(params.messages) else ""))

    def get_name(self):
        return "echo"


@pytest.fixture
def params():
    return CompletionParams(model="m", messages=[ChatMessage(role="user", content="hi")])


@pytest.fixture
def make_completion():
    return completion


@pytest.fixture
def echo():
    return EchoProvider()
