"""An A2A agent built on the A2A Python SDK, for the client tests.

    python a2a_agent.py task|message [--log FILE]

Binds 127.0.0.1 on a free port and prints "PORT <n>" once it listens. The `task` agent answers
with a task: "hold" leaves it waiting for input (so it can be cancelled), anything else completes it
with the upper-cased text. The `message` agent answers with a bare message. The card names an
unreachable URL on purpose: the client must keep using the address it was given. With --log each
HTTP request is appended to FILE as one JSON line (method and path).
"""
import argparse
import asyncio
import json
import socket
import sys

import uvicorn
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.types import AgentCapabilities, AgentCard, AgentSkill, Part, TextPart
from a2a.utils import new_agent_text_message, new_task


class TaskAgent(AgentExecutor):
    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        task = context.current_task
        if task is None:
            task = new_task(context.message)
            await event_queue.enqueue_event(task)
        updater = TaskUpdater(event_queue, task.id, task.context_id)
        text = context.get_user_input()
        if text == "hold":
            await updater.requires_input(new_agent_text_message("waiting for more", task.context_id, task.id))
            return
        await updater.start_work()
        await updater.add_artifact([Part(root=TextPart(text=text.upper()))], name="answer")
        await updater.complete(new_agent_text_message(text.upper(), task.context_id, task.id))

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        updater = TaskUpdater(event_queue, context.task_id, context.context_id)
        await updater.cancel()


class MessageAgent(AgentExecutor):
    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        await event_queue.enqueue_event(new_agent_text_message("echo: " + context.get_user_input(),
                                                               context.context_id))

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise NotImplementedError


def card(kind):
    return AgentCard(
        name=f"{kind} agent",
        description=f"Test agent answering with a {kind}.",
        url="http://127.0.0.1:9/unreachable",
        version="1.2.3",
        protocol_version="0.3.0",
        preferred_transport="JSONRPC",
        default_input_modes=["text/plain"],
        default_output_modes=["text/plain"],
        capabilities=AgentCapabilities(streaming=True, push_notifications=False),
        skills=[
            AgentSkill(id="shout", name="Shout", description="Upper-cases text.", tags=["text"]),
            AgentSkill(id="hold", name="Hold", description="Waits for input.", tags=["text"]),
        ],
    )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["task", "message"])
    parser.add_argument("--log")
    args = parser.parse_args()
    executor = TaskAgent() if args.kind == "task" else MessageAgent()
    handler = DefaultRequestHandler(agent_executor=executor, task_store=InMemoryTaskStore())
    app = A2AStarletteApplication(agent_card=card(args.kind), http_handler=handler).build()

    async def logged(scope, receive, send):
        if args.log and scope["type"] == "http":
            with open(args.log, "a") as log:
                log.write(json.dumps({"method": scope["method"], "path": scope["path"]}) + "\n")
        await app(scope, receive, send)

    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    server = uvicorn.Server(uvicorn.Config(logged, log_level="warning", lifespan="off"))

    async def serve():
        task = asyncio.ensure_future(server.serve(sockets=[sock]))
        while not server.started:
            await asyncio.sleep(0.01)
        print(f"PORT {port}", flush=True)
        await task

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())
