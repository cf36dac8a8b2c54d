#include "quillmar_core/runtime_context/in_memory_dispatch_receipt_store.hpp"
#include "quillmar_sqlite/sqlite_dispatch_receipt_store.hpp"
#include "runtime_context/runtime_context_bindings.hpp"
#include "module/python_entry.hpp"

namespace quillmar::pybind {
namespace {

using DurableStore = DurableProviderDispatchReceiptStore;

[[noreturn]] void pure_virtual(const char* operation) {
  throw std::runtime_error(std::string("Tried to call pure virtual function \"DurableProviderDispatchReceiptStore::") +
                           operation + "\"");
}

// A Python method's answer as a member of the enumeration E, and nothing else.
template <class E>
E enum_result(const py::object& result) {
  if (!py::isinstance<E>(result)) throw_cast_error(result);
  return result.cast<E>();
}

// Lets a Python subclass of DurableProviderDispatchReceiptStore serve the engine from any thread:
// each of the three operations takes the interpreter lock and calls the Python method of that name
// with new copies of the engine's arguments. The other operations keep the engine's bodies.
class PyDurableProviderDispatchReceiptStore : public DurableStore {
 public:
  using DurableStore::DurableStore;
  using ProviderDispatchReceiptStore::persist;

  ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override {
    return call_python([&]() -> ProviderDispatchReceiptPutResult {
      {
        PythonLock gil;
        if (py::function f = override_of("persist")) {
          return enum_result<ProviderDispatchReceiptPutResult>(call_from_engine(f, ProviderDispatchReceipt(receipt)));
        }
      }
      pure_virtual("persist");
    });
  }

  ProviderDispatchOutcomePutResult settle(std::string_view key, const ProviderDispatchOutcomeReceipt& outcome) override {
    return call_python([&]() -> ProviderDispatchOutcomePutResult {
      {
        PythonLock gil;
        if (py::function f = override_of("settle")) {
          return enum_result<ProviderDispatchOutcomePutResult>(call_from_engine(f, text(key), ProviderDispatchOutcomeReceipt(outcome)));
        }
      }
      pure_virtual("settle");
    });
  }

  std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                        std::string_view receipt_id) const override {
    return call_python([&]() -> std::optional<ProviderDispatchOutcomeReceipt> {
      {
        PythonLock gil;
        if (py::function f = override_of("outcome")) {
          py::object result = call_from_engine(f, text(dispatch_id), text(receipt_id));
          if (result.is_none()) return std::nullopt;
          if (!py::isinstance<ProviderDispatchOutcomeReceipt>(result)) throw_cast_error(result);
          return result.cast<ProviderDispatchOutcomeReceipt>();
        }
      }
      pure_virtual("outcome");
    });
  }

 private:
  py::function override_of(const char* name) const {
    return py::get_override(static_cast<const DurableStore*>(this), name);
  }

  // Strict UTF-8: text that is not valid raises UnicodeDecodeError before the method runs.
  static py::str text(std::string_view value) { return py::str(value.data(), value.size()); }
};

// settle and outcome, bound on the concrete stores (the outcome side has no Python class).
template <class Store, class... Options>
void def_outcome_operations(py::class_<Store, Options...>& cls) {
  cls.def("settle", [](Store& store, std::string_view key, const ProviderDispatchOutcomeReceipt& outcome) {
    return static_cast<ProviderDispatchOutcomeStore&>(store).settle(key, outcome);
  });
  cls.def("outcome", [](const Store& store, std::string_view dispatch_id, std::string_view receipt_id) {
    return static_cast<const ProviderDispatchOutcomeStore&>(store).outcome(dispatch_id, receipt_id);
  });
}

}  // namespace

void bind_dispatch_receipt_stores(py::module_& m) {
  using Base = ProviderDispatchReceiptStore;
  py::class_<Base, std::shared_ptr<Base>>(m, "ProviderDispatchReceiptStore")
      .def("persist", [](Base& store, const ProviderDispatchReceipt& receipt) { return store.persist(receipt); })
      .def("state", [](const Base& store, std::string_view dispatch_id) { return store.state(dispatch_id); });

  py::class_<DurableStore, Base, PyDurableProviderDispatchReceiptStore, std::shared_ptr<DurableStore>>(
      m, "DurableProviderDispatchReceiptStore")
      .def(py::init_alias<>());

  py::class_<InMemoryProviderDispatchReceiptStore, Base, std::shared_ptr<InMemoryProviderDispatchReceiptStore>>
      in_memory(m, "InMemoryProviderDispatchReceiptStore");
  in_memory.def(py::init<>());
  def_outcome_operations(in_memory);

  py::class_<SQLiteProviderDispatchReceiptStore, DurableStore, std::shared_ptr<SQLiteProviderDispatchReceiptStore>>
      sqlite(m, "SQLiteProviderDispatchReceiptStore");
  sqlite.def(py::init<std::string>(), py::arg("database_path"));
  def_outcome_operations(sqlite);
}

}  // namespace quillmar::pybind
