"""Fixtures of the artifact tests: a scripted artifact service and the HTTP provider pointed at it."""
import pytest

from artifact_service import TOKEN, ArtifactService


@pytest.fixture
def service():
    running = ArtifactService()
    yield running
    running.close()


@pytest.fixture
def provider(service, testing):
    return testing.make_http_artifact_provider(service.url, bearer_token=TOKEN, request_timeout_ms=20000)
