#pragma once
// Live views: Python objects that point into storage owned by another object (a list element, a
// record's list or record member). pybind11 finds such views by address; before a binding frees,
// moves or reassigns storage that views may point into, it detaches them here, so no view is ever
// left pointing at freed memory.
//
// Detaching a view turns it into the owner of a copy of the value it showed (its writes stop
// reaching the old container); views nested inside it are re-pointed into that copy, so they stay
// live relative to their parent view.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include "quillmar_core/chat.hpp"
#include "quillmar_core/graph/channel_write.hpp"

// The five engine vectors are bound as list classes, never converted to Python lists; every
// translation unit that casts one of them must see this.
PYBIND11_MAKE_OPAQUE(std::vector<quillmar::ChatMessage>)
PYBIND11_MAKE_OPAQUE(std::vector<quillmar::ChatTool>)
PYBIND11_MAKE_OPAQUE(std::vector<quillmar::ToolCall>)
PYBIND11_MAKE_OPAQUE(std::vector<quillmar::graph::ChannelWrite>)
PYBIND11_MAKE_OPAQUE(std::vector<quillmar::graph::Send>)

namespace quillmar::pybind {

namespace py = pybind11;

namespace live_views {

// The bound type of T, or null while T has no Python class.
const py::detail::type_info* bound_type(const std::type_info& type);

// The non-owning Python instances of `type` registered at `address`.
std::vector<py::detail::instance*> views_at(const void* address, const py::detail::type_info* type);

// Re-points `view` (still non-owning) at `address`.
void repoint(py::detail::instance* view, const py::detail::type_info* type, void* address);

// Makes `view` the owner of `copy` (allocated with new).
void adopt(py::detail::instance* view, const py::detail::type_info* type, void* copy);

template <class T>
void detach(T& old, T* copy);

// Which members of T may be shown as views, and which of its storage an in-place assignment may
// free. The default: none.
template <class T>
struct Members {
  static void detach(T&, T*) {}
  static void detach_inside(T&) {}
};

template <class T>
struct Members<std::vector<T>> {
  static void detach(std::vector<T>& old, std::vector<T>* copy) {
    for (std::size_t i = 0; i < old.size(); ++i) live_views::detach(old[i], copy ? &(*copy)[i] : nullptr);
  }
  // Assigning a vector may free its buffer: every element view goes.
  static void detach_inside(std::vector<T>& items) {
    for (auto& item : items) live_views::detach(item, static_cast<T*>(nullptr));
  }
};

template <class T>
struct Members<std::optional<T>> {
  static void detach(std::optional<T>& old, std::optional<T>* copy) {
    if (old) live_views::detach(*old, copy && *copy ? &**copy : nullptr);
  }
  // Assigning an optional may destroy the value it holds.
  static void detach_inside(std::optional<T>& value) {
    if (value) live_views::detach(*value, static_cast<T*>(nullptr));
  }
};

template <>
struct Members<ChatMessage> {
  static void detach(ChatMessage& old, ChatMessage* copy) {
    live_views::detach(old.tool_calls, copy ? &copy->tool_calls : nullptr);
  }
  static void detach_inside(ChatMessage& message) { Members<std::vector<ToolCall>>::detach_inside(message.tool_calls); }
};

template <>
struct Members<ChatCompletion> {
  static void detach(ChatCompletion& old, ChatCompletion* copy) {
    live_views::detach(old.message, copy ? &copy->message : nullptr);
    live_views::detach(old.usage, copy ? &copy->usage : nullptr);
  }
  static void detach_inside(ChatCompletion& completion) { Members<ChatMessage>::detach_inside(completion.message); }
};

template <>
struct Members<CompletionParams> {
  static void detach(CompletionParams& old, CompletionParams* copy) {
    live_views::detach(old.messages, copy ? &copy->messages : nullptr);
    live_views::detach(old.tools, copy ? &copy->tools : nullptr);
  }
  static void detach_inside(CompletionParams& params) {
    Members<std::vector<ChatMessage>>::detach_inside(params.messages);
    Members<std::vector<ChatTool>>::detach_inside(params.tools);
  }
};

template <>
struct Members<graph::ChannelWrite> {
  static void detach(graph::ChannelWrite& old, graph::ChannelWrite* copy) {
    live_views::detach(old.mode, copy ? &copy->mode : nullptr);
  }
  static void detach_inside(graph::ChannelWrite&) {}
};

// `old` is about to be moved or destroyed. Views of it become owners of a copy (or, when the
// caller already made `copy`, are re-pointed into it); views inside it follow.
template <class T>
void detach(T& old, T* copy) {
  static const py::detail::type_info* type = nullptr;
  if (!type) type = bound_type(typeid(T));
  if (type) {
    for (py::detail::instance* view : views_at(&old, type)) {
      if (copy) {
        repoint(view, type, copy);
      } else {
        copy = new T(old);
        adopt(view, type, copy);
      }
    }
  }
  Members<T>::detach(old, copy);
}

}  // namespace live_views

// Before `value` itself is moved or destroyed.
template <class T>
void detach_views(T& value) {
  live_views::detach(value, static_cast<T*>(nullptr));
}

// Before `value` is assigned in place: it stays where it is, but storage it owns may be freed.
template <class T>
void detach_views_inside(T& value) {
  live_views::Members<T>::detach_inside(value);
}

// Before the elements from position `from` on move or are destroyed.
template <class T>
void detach_element_views(std::vector<T>& items, std::size_t from = 0) {
  for (std::size_t i = from; i < items.size(); ++i) detach_views(items[i]);
}

// A new list of views into `items`, each keeping `owner` (the Python object holding the list) alive.
template <class T>
py::list element_views(std::vector<T>& items, py::handle owner) {
  py::list views;
  for (T& item : items) views.append(py::cast(&item, py::return_value_policy::reference_internal, owner));
  return views;
}

// Replaces `items` by copies of `replacement`; views read before become owners of copies first.
template <class T>
void replace_elements(std::vector<T>& items, std::vector<T> replacement) {
  detach_views_inside(items);
  items = std::move(replacement);
}

// A record or list argument that may not be None. pybind11 loads None as a null pointer; it is
// refused with RuntimeError and an empty message.
template <class D>
const D& required(const D* value) {
  if (!value) throw std::runtime_error("");
  return *value;
}

// A read-write property over a record or list member: reading gives a view into the record (which
// keeps the record's Python owner alive), writing replaces the member with a copy.
template <class C, class... Options, class D>
void def_live_property(py::class_<C, Options...>& cls, const char* name, D C::*member) {
  cls.def_property(
      name, [member](C& self) -> D& { return self.*member; },
      [member](C& self, const D* value) {
        D copy = required(value);
        detach_views_inside(self.*member);
        self.*member = std::move(copy);
      });
}

}  // namespace quillmar::pybind
