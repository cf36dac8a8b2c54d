"""The artifact records: construction, conversions, and views into their storage."""
import gc

import pytest

import quillmar_engine._quillmar as ext
from quillmar_engine import (Artifact, ArtifactEvent, ArtifactEventKind, ArtifactExecutionMode, ArtifactOperation,
                             ArtifactOperationStatus, ArtifactPollPolicy, ArtifactRequest, CancelToken)


def test_enumerations_are_classes_whose_members_stay_off_the_module():
    assert ArtifactExecutionMode.Stream.value == 1
    assert ArtifactOperationStatus(5) == ArtifactOperationStatus.TimedOut
    assert isinstance(ArtifactEventKind.Artifact, ArtifactEventKind)
    assert ext.Artifact is Artifact
    for name in ("OneShot", "Queued", "TimedOut", "Progress", "State"):
        assert not hasattr(ext, name)


def test_artifact_keyword_constructor_reads_back():
    a = Artifact(identity="i", uri="s3://b/k", media_type="image/png", size_bytes=2**64 - 1, metadata={"w": [1, 2]})
    assert (a.identity, a.uri, a.media_type, a.size_bytes) == ("i", "s3://b/k", "image/png", 2**64 - 1)
    first = a.metadata
    first["w"].append(3)
    assert a.metadata == {"w": [1, 2]} and a.metadata is not a.metadata
    assert Artifact().metadata == {} and Artifact().size_bytes == 0


@pytest.mark.parametrize("build", [
    lambda: Artifact(size_bytes=-1),
    lambda: Artifact(size_bytes=2**64),
    lambda: Artifact(size_bytes=1.0),
    lambda: setattr(ArtifactEvent(), "sequence", -1),
    lambda: ArtifactPollPolicy(max_attempts=2**32),
    lambda: ArtifactRequest(poll=None),
    lambda: setattr(ArtifactRequest(), "poll", None),
    lambda: setattr(ArtifactRequest(), "mode", 1),
    lambda: setattr(ArtifactOperation(), "artifacts", "ab"),
])
def test_values_that_do_not_convert_raise_type_error(build):
    with pytest.raises(TypeError):
        build()


def test_poll_policy_and_request_defaults():
    assert (ArtifactPollPolicy(5).max_attempts, ArtifactPollPolicy(5).interval_ms) == (5, 1000)
    assert ArtifactPollPolicy(interval_ms=-5).interval_ms == -5
    r = ArtifactRequest(operation="x")
    assert r.mode == ArtifactExecutionMode.OneShot and r.idempotency_key == "" and r.input == {}
    assert (r.poll.max_attempts, r.poll.interval_ms) == (60, 1000) and r.cancel_token is None


def test_request_poll_is_a_view_and_assignment_copies():
    r = ArtifactRequest()
    p = r.poll
    p.max_attempts = 3
    assert r.poll.max_attempts == 3
    assigned = ArtifactPollPolicy(7, 10)
    r.poll = assigned
    assigned.max_attempts = 99
    assert (r.poll.max_attempts, r.poll.interval_ms) == (7, 10)
    del r
    gc.collect()
    assert p.max_attempts == 7  # the view kept its request alive


def test_request_fields_and_cancel_token():
    r = ArtifactRequest(operation="img", input={"k": [1, 2.5, None, True]}, mode=ArtifactExecutionMode.LongRunning,
                        idempotency_key="key-1", poll=ArtifactPollPolicy(2, 5))
    assert (r.operation, r.input, r.mode, r.idempotency_key) == (
        "img", {"k": [1, 2.5, None, True]}, ArtifactExecutionMode.LongRunning, "key-1")
    r.input = object()
    assert r.input.startswith("<object object")
    token = CancelToken()
    r.cancel_token = token
    assert r.cancel_token is token
    r.cancel_token = None
    assert r.cancel_token is None


def test_text_fields_take_bytes_and_read_strict_utf8():
    a = Artifact()
    a.uri = b"caf\xc3\xa9"
    assert a.uri == "café"
    a.identity = bytearray(b"\xff")
    with pytest.raises(UnicodeDecodeError):
        a.identity


def test_event_artifact_is_optional_and_a_view():
    e = ArtifactEvent()
    assert e.artifact is None and e.data is None
    e.artifact = Artifact(uri="u")
    e.artifact.uri = "v"
    assert e.artifact.uri == "v"
    e.artifact = None
    assert e.artifact is None
    e.kind = ArtifactEventKind.Artifact
    kind = e.kind
    e.kind = ArtifactEventKind.State
    assert kind == ArtifactEventKind.Artifact  # enumeration reads are copies


def test_operation_artifacts_are_copies_in_and_views_out():
    a, b = Artifact(identity="a"), Artifact(identity="b")
    op = ArtifactOperation()
    op.artifacts = [a, b]
    a.identity = "changed"
    listed = op.artifacts
    listed.append(Artifact(identity="c"))
    assert [x.identity for x in op.artifacts] == ["a", "b"]
    op.artifacts[0].identity = "z"
    assert op.artifacts[0].identity == "z"
    op.artifacts = (Artifact(identity=str(i)) for i in range(3))
    assert [x.identity for x in op.artifacts] == ["0", "1", "2"]
    assert not op.terminal() and not op.succeeded() and not op.failed()


@pytest.mark.parametrize("status, terminal, succeeded, failed", [
    (ArtifactOperationStatus.Running, False, False, False),
    (ArtifactOperationStatus.Succeeded, True, True, False),
    (ArtifactOperationStatus.Cancelled, True, False, False),
    (ArtifactOperationStatus.TimedOut, True, False, True),
])
def test_operation_status_queries(status, terminal, succeeded, failed):
    op = ArtifactOperation()
    op.status = status
    assert (op.terminal(), op.succeeded(), op.failed()) == (terminal, succeeded, failed)


def big_artifact(tag):
    return Artifact(identity=tag * 64, uri=tag * 256, metadata={"blob": tag * 1024})


@pytest.mark.parametrize("replace", [
    lambda owner: setattr(owner, "artifact", None),
    lambda owner: setattr(owner, "artifact", big_artifact("n")),
])
def test_event_views_survive_reassignment(replace):
    e = ArtifactEvent()
    e.artifact = big_artifact("o")
    old = e.artifact
    replace(e)
    gc.collect()
    assert old.identity == "o" * 64 and old.metadata == {"blob": "o" * 1024}
    old.uri = "detached"
    assert e.artifact is None or e.artifact.uri == "n" * 256


def test_operation_views_survive_reassignment_and_owner_death():
    op = ArtifactOperation()
    op.artifacts = [big_artifact("a"), big_artifact("b")]
    first, second = op.artifacts
    op.artifacts = [big_artifact("c")]
    kept = op.artifacts[0]
    op.artifacts = []
    del op
    gc.collect()
    assert first.uri == "a" * 256 and second.metadata == {"blob": "b" * 1024} and kept.identity == "c" * 64
