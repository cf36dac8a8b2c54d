import pytest

import quillmar_engine as q


@pytest.fixture(params=["memory", "sqlite"])
def context_store(request, tmp_path):
    if request.param == "memory":
        return q.InMemoryContextStore()
    return q.SQLiteContextStore(str(tmp_path / "context.db"))


@pytest.fixture
def feed():
    return q.ContextStoreFeed("owner", "f")
