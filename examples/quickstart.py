"""Quickstart: a provider written in Python, called through the engine, and a live list."""
import quillmar_engine as qe


class ShoutingProvider(qe.Provider):
    """A toy model client: answers with the last user message in capitals."""

    def complete(self, params):
        answer = qe.ChatCompletion()
        answer.message.role = "assistant"
        answer.message.content = params.messages[-1].content.upper()
        answer.usage.total_tokens = len(answer.message.content.split())
        return answer

    def get_name(self):
        return "shouting"


params = qe.CompletionParams(model="toy", messages=[qe.ChatMessage(role="user", content="hello, engine")])
provider = ShoutingProvider()

# Provider.complete goes through the engine, which calls back into the Python override.
reply = qe.Provider.complete(provider, params)
print(f"quillmar {qe.__version__}, provider {qe.Provider.get_name(provider)!r}")
print(f"complete:        {reply.message.role}: {reply.message.content} ({reply.usage.total_tokens} tokens)")

# Without a complete_stream override, the engine streams the whole answer as one chunk.
chunks = []
qe.Provider.complete_stream(provider, params, chunks.append)
print(f"complete_stream: chunks {chunks}")

# Lists inside records are live: appending through params.messages changes params itself.
params.messages.append(reply.message)
params.messages.append(qe.ChatMessage(role="user", content="and again"))
params.messages[0].content = "hello, edited"
for message in params.messages:
    print(f"  {message!r}")
print(f"answer to the longer conversation: {qe.Provider.complete(provider, params).message.content}")
