"""ArtifactProvider.execute against a scripted artifact service through the engine's HTTP provider."""
import threading
import time

import pytest

from artifact_service import OPERATIONS, TOKEN, Reply, artifact_json, operation_json
from tests.secret_shapes import IDS, SHAPES
from quillmar_engine import (ArtifactEventKind, ArtifactExecutionMode, ArtifactOperation, ArtifactOperationStatus,
                             ArtifactPollPolicy, ArtifactProvider, ArtifactRequest, CancelToken)

Status = ArtifactOperationStatus


def long_running(max_attempts=5, interval_ms=0, **fields):
    return ArtifactRequest(operation="render", mode=ArtifactExecutionMode.LongRunning,
                           poll=ArtifactPollPolicy(max_attempts, interval_ms), **fields)


def cancels(service, id="op-1"):
    return service.seen("POST", f"{OPERATIONS}/{id}/cancel")


def test_one_shot_success_sends_the_request_as_given(service, provider):
    service.script("POST", OPERATIONS, Reply(body=operation_json(
        "succeeded", artifacts=[artifact_json("a1", metadata={"w": 64})], output={"seed": 7})))
    request = ArtifactRequest(operation="image.generate", input={"prompt": "a fox"}, idempotency_key="key/é 1")
    op = provider.execute(request=request)
    assert op.status == Status.Succeeded and op.succeeded() and op.output == {"seed": 7}
    assert [(a.identity, a.uri, a.size_bytes, a.metadata) for a in op.artifacts] == [("a1", "mem://a", 3, {"w": 64})]
    (sent,) = service.requests
    assert sent["body"] == {"operation": "image.generate", "input": {"prompt": "a fox"}, "mode": "one_shot"}
    assert sent["headers"]["Idempotency-Key"].encode("latin-1").decode() == "key/é 1"
    assert sent["headers"]["Authorization"] == f"Bearer {TOKEN}"
    assert (request.operation, request.input, request.idempotency_key) == ("image.generate", {"prompt": "a fox"},
                                                                         "key/é 1")
    again = provider.execute(request)
    assert isinstance(again, ArtifactOperation) and again is not op


def test_one_shot_refusal_is_a_failed_operation_without_the_token(service, provider):
    service.script("POST", OPERATIONS, Reply(422, {"error": {"message": f"bad prompt; you sent {TOKEN}"}}))
    op = provider.execute(ArtifactRequest(operation="x"))
    assert op.status == Status.Failed and op.error_code == "http_422" and op.failed()
    assert "bad prompt" in op.error_message and TOKEN not in op.error_message


@pytest.mark.parametrize("text, secret", [(f"server said {TOKEN}", TOKEN), (f"server said {TOKEN[:12]}", TOKEN[:12])]
                         + [shape[1:] for shape in SHAPES], ids=["bearer token", "token fragment"] + IDS)
@pytest.mark.parametrize("mode", [ArtifactExecutionMode.OneShot, ArtifactExecutionMode.Stream])
def test_a_failed_operation_reported_by_the_service_is_redacted(service, provider, mode, text, secret):
    failed = operation_json("failed", error={"code": f"c-{TOKEN}", "message": text})
    service.script("POST", OPERATIONS, Reply(body=failed) if mode == ArtifactExecutionMode.OneShot
                   else Reply(events=[("operation", failed)]))
    op = provider.execute(ArtifactRequest(operation="x", mode=mode))
    assert op.status == Status.Failed and op.error_code == "c-[redacted]"
    assert secret not in op.error_message and "[redacted]" in op.error_message


@pytest.mark.parametrize("reply", [Reply(body={"id": "op-1", "status": "nonsense"}),
                                   Reply(events=[("operation", {"id": "op-1", "status": "nonsense"})])])
def test_a_malformed_reply_names_the_provider_and_the_call(service, provider, reply):
    service.script("POST", OPERATIONS, reply)
    mode = ArtifactExecutionMode.OneShot if reply.events is None else ArtifactExecutionMode.Stream
    with pytest.raises(RuntimeError, match=r"^artifact provider 'http-artifacts': submit: malformed artifact service "
                                           r"reply: the operation has no known 'status'$"):
        provider.execute(ArtifactRequest(operation="x", mode=mode))


def test_server_error_on_submit_raises_and_is_not_retried(service, provider):
    service.script("POST", OPERATIONS, Reply(503, {"error": {"message": f"busy {TOKEN}"}}))
    with pytest.raises(RuntimeError, match="HTTP 503") as raised:
        provider.execute(long_running())
    assert TOKEN not in str(raised.value) and len(service.requests) == 1


def test_one_shot_left_running_fails_with_protocol(service, provider):
    service.script("POST", OPERATIONS, Reply(body=operation_json("running")))
    op = provider.execute(ArtifactRequest(operation="x"))
    assert (op.status, op.error_code) == (Status.Failed, "protocol")


def test_stream_events_arrive_in_order_with_engine_numbers(service, provider, testing):
    service.script("POST", OPERATIONS, Reply(events=[
        ("state", {"operation_id": "op-s", "data": {"state": "running"}}),
        ("progress", {"data": {"percent": 40}}),
        ("artifact", {"artifact": artifact_json("first", uri="mem://1")}),
        ("progress", {"data": {"percent": 90}}),
        ("artifact", {"artifact": artifact_json("second", uri="mem://2")}),
        ("operation", operation_json("succeeded", id="op-s", artifacts=[
            artifact_json("second", uri="mem://2"), artifact_json("only-final", uri="mem://3")])),
    ]))
    request = ArtifactRequest(operation="audio", mode=ArtifactExecutionMode.Stream)
    op, events = testing.execute_with_events(provider, request)
    assert [(e.kind, e.sequence, e.operation_id) for e in events] == [
        (ArtifactEventKind.State, 1, "op-s"), (ArtifactEventKind.Progress, 2, "op-s"),
        (ArtifactEventKind.Artifact, 3, "op-s"), (ArtifactEventKind.Progress, 4, "op-s"),
        (ArtifactEventKind.Artifact, 5, "op-s")]
    assert events[1].data == {"percent": 40} and events[2].artifact.identity == "first"
    assert op.status == Status.Succeeded and [a.identity for a in op.artifacts] == ["first", "second", "only-final"]
    assert service.requests[0]["headers"]["Accept"] == "text/event-stream"
    assert [a.uri for a in provider.execute(request).artifacts] == ["mem://1", "mem://2", "mem://3"]


def test_long_running_operation_is_polled_to_success(service, provider):
    odd_id = "op 1/é"
    poll_path = f"{OPERATIONS}/op%201%2F%C3%A9"
    service.script("POST", OPERATIONS, Reply(body=operation_json("queued", id=odd_id)))
    service.script("GET", poll_path, Reply(body=operation_json("running", id=odd_id)),
                   Reply(503, {"error": {"message": "try later"}}),
                   Reply(body=operation_json("succeeded", id=odd_id, artifacts=[artifact_json("done")])))
    op = provider.execute(long_running(max_attempts=3, interval_ms=-5))
    assert op.status == Status.Succeeded and op.id == odd_id and op.artifacts[0].identity == "done"
    assert len(service.seen("GET", poll_path)) == 3 and service.requests[0]["body"]["mode"] == "long_running"


@pytest.mark.parametrize("attempts", [0, 2])
def test_poll_exhaustion_cancels_once_and_times_out(service, provider, attempts):
    service.script("POST", OPERATIONS, Reply(body=operation_json("queued")))
    service.script("GET", f"{OPERATIONS}/op-1", Reply(body=operation_json("running")))
    service.script("POST", f"{OPERATIONS}/op-1/cancel", Reply(body=operation_json("cancelled")))
    op = provider.execute(long_running(max_attempts=attempts, interval_ms=1))
    assert (op.status, op.error_code, op.id) == (Status.TimedOut, "poll_exhausted", "op-1") and op.failed()
    assert len(service.seen("GET", f"{OPERATIONS}/op-1")) == attempts and len(cancels(service)) == 1


@pytest.mark.parametrize("answer", [
    operation_json("succeeded", id="op-OTHER", artifacts=[artifact_json("not-ours")]),
    operation_json("running", id="op-OTHER"),
], ids=["finished", "running"])
def test_a_poll_answered_with_another_operation_fails_it(service, provider, answer):
    service.script("POST", OPERATIONS, Reply(body=operation_json("queued")))
    service.script("GET", f"{OPERATIONS}/op-1", Reply(body=answer))
    service.script("POST", f"{OPERATIONS}/op-1/cancel", Reply(body=operation_json("cancelled")))
    op = provider.execute(long_running())
    assert (op.status, op.error_code, op.id, list(op.artifacts)) == (Status.Failed, "protocol", "op-1", [])
    assert op.error_message == "the poll of operation 'op-1' was answered with another operation"
    assert len(service.seen("GET", f"{OPERATIONS}/op-1")) == 1 and len(cancels(service)) == 1


@pytest.mark.parametrize("events, seen", [
    ([("state", {"operation_id": "op-1"}), ("operation", operation_json("succeeded", id="op-OTHER"))], ["op-1"]),
    ([("state", {"operation_id": "op-1"}), ("artifact", {"operation_id": "op-OTHER", "artifact": artifact_json("b")}),
      ("progress", {}), ("operation", operation_json("succeeded"))], ["op-1"]),
    ([("progress", {}), ("artifact", {"operation_id": "op-1", "artifact": artifact_json("a")}),
      ("progress", {"operation_id": "op-OTHER"}), ("operation", operation_json("succeeded", id="op-OTHER"))], ["", "op-1"]),
], ids=["final operation", "artifact event", "progress event"])
def test_a_stream_naming_another_operation_fails_it(service, provider, testing, events, seen):
    service.script("POST", OPERATIONS, Reply(events=events))
    request = ArtifactRequest(operation="x", mode=ArtifactExecutionMode.Stream)
    op, delivered = testing.execute_with_events(provider, request)
    assert (op.status, op.error_code, op.id) == (Status.Failed, "protocol", "op-1")
    assert op.error_message == "the event stream of operation 'op-1' named another operation"
    assert [e.operation_id for e in delivered] == seen
    assert [a.identity for a in op.artifacts] == [e.artifact.identity for e in delivered if e.artifact]


@pytest.mark.parametrize("waiting_in", ["interval", "poll"])
def test_cancel_from_another_thread_ends_polling_promptly(service, provider, waiting_in):
    service.script("POST", OPERATIONS, Reply(body=operation_json("queued")))
    service.script("GET", f"{OPERATIONS}/op-1", Reply(hold=True))
    service.script("POST", f"{OPERATIONS}/op-1/cancel", Reply(body=operation_json("cancelled")))
    token = CancelToken()
    request = long_running(interval_ms=60000 if waiting_in == "interval" else 0)
    request.cancel_token = token
    seen = ("POST", OPERATIONS) if waiting_in == "interval" else ("GET", f"{OPERATIONS}/op-1")

    def cancel_when_waiting():
        assert service.wait_for(*seen)
        time.sleep(0.2)
        token.cancel()

    canceller = threading.Thread(target=cancel_when_waiting)
    canceller.start()
    op = provider.execute(request)
    canceller.join()
    assert (op.status, op.id) == (Status.Cancelled, "op-1")
    assert len(cancels(service)) == 1
    assert request.cancel_token is token


def test_cancelled_token_calls_nothing(service, provider):
    token = CancelToken()
    token.cancel()
    request = ArtifactRequest(operation="x")
    request.cancel_token = token
    assert provider.execute(request).status == Status.Cancelled and service.requests == []


def test_other_threads_run_while_execute_waits(service, provider):
    service.script("POST", OPERATIONS, Reply(body=operation_json("succeeded"), hold=True))
    ticks = []

    def tick_then_release():
        assert service.wait_for("POST", OPERATIONS)
        for _ in range(5):
            ticks.append(time.monotonic())
            time.sleep(0.01)
        service.release.set()

    helper = threading.Thread(target=tick_then_release)
    helper.start()
    assert provider.execute(ArtifactRequest(operation="x")).succeeded()
    helper.join()
    assert len(ticks) == 5


@pytest.mark.parametrize("call", [
    lambda t, url: t.make_http_artifact_provider(url, bearer_token=7),
    lambda t, url: t.make_http_artifact_provider(url, TOKEN),
    lambda t, url: t.make_http_artifact_provider(url, bearer_token=TOKEN, allow_insecure_loopback="yes"),
    lambda t, url: t.make_http_artifact_provider(url, bearer_token=TOKEN, timeout=5),
    lambda t, url: t.make_http_artifact_provider(bearer_token=TOKEN),
    lambda t, url: t.make_http_artifact_provider(url, bearer_token=TOKEN + "\n"),
    lambda t, url: t.make_http_artifact_provider("http://example.com", bearer_token=TOKEN),
    lambda t, url: t.make_http_artifact_provider(url, bearer_token=TOKEN, allow_insecure_loopback=False),
    lambda t, url: t.make_http_artifact_provider(url + "?key=1", bearer_token=TOKEN),
    lambda t, url: t.make_http_artifact_provider("http://127.0.0.1:1", bearer_token=TOKEN).execute(
        ArtifactRequest(operation="x")),
])
def test_the_bearer_token_never_shows_in_errors(service, testing, call):
    with pytest.raises((TypeError, ValueError, RuntimeError)) as raised:
        call(testing, service.url)
    assert TOKEN not in str(raised.value) and TOKEN not in repr(raised.value)


def test_provider_surface(provider):
    assert provider.get_name() == "http-artifacts" and TOKEN not in repr(provider)
    with pytest.raises(TypeError):
        ArtifactProvider()
    for bad in (None, {}):
        with pytest.raises(TypeError):
            provider.execute(bad)
    with pytest.raises(ValueError, match="does not support"):
        provider.execute(ArtifactRequest(mode=ArtifactExecutionMode(7)))


STREAMED = ("artifact", {"operation_id": "op-1", "artifact": artifact_json("streamed")})


@pytest.mark.parametrize("events", [
    [STREAMED, ("operation", operation_json("failed")), ("operation", operation_json("succeeded"))],
    [STREAMED, ("operation", operation_json("succeeded", artifacts=[artifact_json("final")])),
     ("artifact", {"operation_id": "op-1", "artifact": artifact_json("late")})],
    [STREAMED, ("operation", operation_json("succeeded")), ("progress", {})],
], ids=["second operation event", "artifact event", "progress event"])
def test_a_stream_that_goes_on_after_its_operation_event_fails_it(service, provider, testing, events):
    service.script("POST", OPERATIONS, Reply(events=events))
    op, delivered = testing.execute_with_events(provider, ArtifactRequest(operation="x", mode=ArtifactExecutionMode.Stream))
    assert (op.status, op.error_code, op.id) == (Status.Failed, "protocol", "op-1")
    assert op.error_message == "the event stream went on after its operation event"
    assert [a.identity for a in op.artifacts] == ["streamed"] and len(delivered) == 1


def test_events_of_other_names_after_the_operation_event_are_skipped(service, provider):
    service.script("POST", OPERATIONS, Reply(events=[("operation", operation_json("succeeded")), ("note", {})]))
    assert provider.execute(ArtifactRequest(operation="x", mode=ArtifactExecutionMode.Stream)).succeeded()


PROVIDER = "artifact provider 'http-artifacts': poll: "


@pytest.mark.parametrize("polls, reason", [
    ([Reply(body={"id": "op-1", "status": "bogus"})],
     "; the last poll failed: " + PROVIDER + "malformed artifact service reply: the operation has no known 'status'"),
    ([Reply(body=operation_json("running")), Reply(503, {"error": {"message": f"busy {TOKEN}"}})],
     "; the last poll failed: " + PROVIDER + "HTTP 503: busy [redacted]"),
    ([Reply(503, {"error": {"message": "busy"}}), Reply(body=operation_json("running"))], ""),
], ids=["malformed", "server error", "failure then an answer"])
def test_exhausted_polls_say_why_the_last_one_failed(service, provider, polls, reason):
    service.script("POST", OPERATIONS, Reply(body=operation_json("queued")))
    service.script("GET", f"{OPERATIONS}/op-1", *polls)
    service.script("POST", f"{OPERATIONS}/op-1/cancel", Reply(body=operation_json("cancelled")))
    op = provider.execute(long_running(max_attempts=3))
    assert (op.status, op.error_code) == (Status.TimedOut, "poll_exhausted")
    assert op.error_message == "the operation did not finish within 3 polls" + reason
    assert len(service.seen("GET", f"{OPERATIONS}/op-1")) == 3


def test_a_long_poll_failure_is_cut_in_the_result(service, provider):
    service.script("POST", OPERATIONS, Reply(body=operation_json("queued")))
    service.script("GET", f"{OPERATIONS}/op-1", Reply(503, {"error": {"message": "x" * 100_000}}))
    op = provider.execute(long_running(max_attempts=1))
    assert op.error_message.startswith("the operation did not finish within 1 polls; the last poll failed: " + PROVIDER)
    assert len(op.error_message) < 1000


@pytest.mark.parametrize("final", ["the streamed ones", "others"])
def test_many_streamed_artifacts_are_listed(service, provider, final):
    # Within the test's time limit; bench/size_axes.py (streamed) measures that it grows linearly.
    n = 80_000
    small = lambda i: {"identity": f"a{i}", "uri": "u"}
    named = [small(i) for i in (range(n) if final == "the streamed ones" else range(n, 2 * n))]
    service.script("POST", OPERATIONS, Reply(events=[("artifact", {"artifact": small(i)}) for i in range(n)]
                                         + [("operation", operation_json("succeeded", artifacts=named))]))
    op = provider.execute(ArtifactRequest(operation="x", mode=ArtifactExecutionMode.Stream))
    listed = [a.identity for a in op.artifacts]
    assert listed == [f"a{i}" for i in range(n if final == "the streamed ones" else 2 * n)]
