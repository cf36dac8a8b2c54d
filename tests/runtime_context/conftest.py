import pytest

import quillmar_engine as q

from .ledger_helpers import DictReceiptStore


@pytest.fixture(params=["memory", "sqlite"])
def context_store(request, tmp_path):
    if request.param == "memory":
        return q.InMemoryContextStore()
    return q.SQLiteContextStore(str(tmp_path / "context.db"))


@pytest.fixture
def feed():
    return q.ContextStoreFeed("owner", "f")


@pytest.fixture(params=["memory", "sqlite", "python"])
def receipts(request, tmp_path):
    return {"memory": q.InMemoryProviderDispatchReceiptStore,
            "sqlite": lambda: q.SQLiteProviderDispatchReceiptStore(str(tmp_path / "receipts.db")),
            "python": DictReceiptStore}[request.param]()
