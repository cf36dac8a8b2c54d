"""Benchmark of the built-in HTTP provider against a local server that answers at once.

Runs 2,000 sequential non-streamed completions and 200 streamed replies of 500 tokens each, and
prints the per-call overhead and the streaming rate. The server is a raw asyncio server in a
separate process, so it neither shares the interpreter lock nor becomes the bottleneck.

    .venv/bin/python bench/provider_http.py
"""
import asyncio
import json
import os
import subprocess
import sys
import time

TOKENS = 500


def build_replies():
    plain = json.dumps({"choices": [{"message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}],
                        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}).encode()
    plain_reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                   b"Connection: close\r\n\r\n%s" % (len(plain), plain))
    events = b"".join(b'data: {"choices":[{"index":0,"delta":{"content":"tok%d "}}]}\n\n' % i for i in range(TOKENS))
    events += b'data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n'
    stream_reply = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: %d\r\n"
                    b"Connection: close\r\n\r\n%s" % (len(events), events))
    return plain_reply, stream_reply


def serve():
    plain_reply, stream_reply = build_replies()

    class Answer(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport = transport
            self.data = b""

        def data_received(self, data):
            self.data += data
            head_end = self.data.find(b"\r\n\r\n")
            if head_end < 0:
                return
            head = self.data[:head_end].lower()
            length = int(head.split(b"content-length:")[1].split(b"\r\n")[0]) if b"content-length:" in head else 0
            if len(self.data) < head_end + 4 + length:
                return
            body = self.data[head_end + 4:]
            self.transport.write(stream_reply if b'"stream":true' in body else plain_reply)
            self.transport.close()

    async def main():
        server = await asyncio.get_running_loop().create_server(Answer, "127.0.0.1", 0, backlog=1024)
        print(server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()

    asyncio.run(main())


def bench():
    import quillmar_engine as q

    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        provider = q.OpenAIProvider(api_key="bench", base_url=f"http://127.0.0.1:{port}",
                                    allow_insecure_loopback=True)
        params = q.CompletionParams(model="m", messages=[q.ChatMessage(role="user", content="hello")])
        for _ in range(50):
            provider.complete(params)

        calls = 2000
        start = time.perf_counter()
        for _ in range(calls):
            provider.complete(params)
        per_call = (time.perf_counter() - start) / calls
        print(f"non-streamed: {calls} calls, {per_call * 1e6:.0f} us per call (target < 300 us)")

        replies = 200
        chunks = []
        start = time.perf_counter()
        for _ in range(replies):
            chunks.clear()
            completion = provider.complete_stream(params, chunks.append)
        elapsed = time.perf_counter() - start
        assert len(chunks) == TOKENS and completion.stop_reason == "stop"
        rate = replies * TOKENS / elapsed
        print(f"streamed: {replies} replies of {TOKENS} tokens, {rate:,.0f} tokens/s with a Python chunk "
              f"callback (target > 50,000)")

        start = time.perf_counter()
        for _ in range(replies):
            provider.complete_stream(params, None)
        rate = replies * TOKENS / (time.perf_counter() - start)
        print(f"streamed: {rate:,.0f} tokens/s without a chunk callback")
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    if "--serve" in sys.argv:
        serve()
    else:
        bench()
