import pytest

from quillmar_engine import _quillmar as m

ENUMS = ["RuntimeTrustClass", "ContextArtifactKind", "ContextPlacement", "RuntimeGuaranteeProfile",
         "ContextStoreAppendResult", "ContextArtifactPutResult", "ProviderDispatchReceiptPutResult",
         "ProviderDispatchOutcomePutResult", "ProviderDispatchState"]
ORDER = ENUMS + [
    "RuntimeHistoryRecordData", "RuntimeHistoryRecord", "ContextArtifactData", "ContextArtifact", "ContextEpochData",
    "ContextEpoch", "ContextAssemblyReceiptData", "ContextAssemblyReceipt", "ContextStoreFeed", "ContextStoreHead",
    "ContextHistoryRange", "ContextStore", "DurableContextStore", "InMemoryContextStore", "SQLiteContextStore",
    "RuntimeContextRequirements", "ContextTransformReceiptData", "ContextTransformReceipt",
    "validate_context_transform_receipt", "ContextBudgetBlocked", "RuntimeTurnAssembler", "ProviderDispatchReceiptData",
    "ProviderDispatchReceipt", "ProviderDispatchOutcomeReceiptData", "ProviderDispatchOutcomeReceipt",
    "ProviderDispatchReceiptStore", "DurableProviderDispatchReceiptStore", "InMemoryProviderDispatchReceiptStore",
    "SQLiteProviderDispatchReceiptStore", "ControlledProvider", "RuntimeInterpositionController", "StrictRuntimeProfile",
]


def test_names_are_registered_in_their_order():
    registered = [name for name in vars(m) if name in ORDER]
    assert registered == ORDER


def test_enumeration_members_stay_in_their_classes():
    for name in ENUMS:
        for member in getattr(m, name).__members__:
            assert member not in vars(m)


def test_class_hierarchy():
    assert m.SQLiteContextStore.__mro__[1:3] == (m.DurableContextStore, m.ContextStore)
    assert m.SQLiteProviderDispatchReceiptStore.__mro__[1:3] == (m.DurableProviderDispatchReceiptStore,
                                                                 m.ProviderDispatchReceiptStore)
    assert m.InMemoryProviderDispatchReceiptStore.__bases__ == (m.ProviderDispatchReceiptStore,)
    assert issubclass(m.ContextBudgetBlocked, Exception) and not issubclass(m.ContextBudgetBlocked, RuntimeError)


@pytest.mark.parametrize("function, names", [
    (m.ContextAssemblyReceipt.create, ["ContextAssemblyReceiptData", "ContextEpoch", "ContextArtifact"]),
    (m.ContextStore.append_history, ["ContextStoreFeed", "RuntimeHistoryRecord", "ContextStoreAppendResult"]),
    (m.InMemoryProviderDispatchReceiptStore.settle, ["ProviderDispatchOutcomeReceipt", "ProviderDispatchOutcomePutResult"]),
    (m.RuntimeTurnAssembler.assemble, ["ContextEpoch", "CompletionParams", "ContextAssemblyReceipt"]),
    (m.ControlledProvider.dispatch, ["ContextAssemblyReceipt", "CompletionParams", "ChatCompletion"]),
    (m.RuntimeInterpositionController.invoke, ["CompletionParams", "ChatCompletion"]),
    (m.StrictRuntimeProfile.attach, ["GraphEngine"]),
])
def test_signatures_name_their_types(function, names):
    for name in names:
        assert "quillmar_engine._quillmar." + name in function.__doc__
