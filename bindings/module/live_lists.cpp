/*
 * Binds Python list classes over engine std::vectors, where an element read by indexing or
 * iteration is a view into the vector's storage and not a copy. Before a member moves, frees or
 * overwrites elements, it detaches the views of exactly those elements, so no view is left
 * pointing at storage that changed. Arguments are copied or converted before the vector changes,
 * so an argument that is itself an element, or a conversion that fails, cannot corrupt it.
 * Iterators keep the list object and an index and re-check the current size on every step.
 */
#include <cstddef>
#include <memory>
#include <utility>

#include "module/registration.hpp"

namespace quillmar::pybind {
namespace {

// A list class over an engine vector. Elements read from it are views into the vector; every
// member that moves, frees or reassigns elements detaches the views first (live_views.hpp).
template <class Vector>
class LiveList {
 public:
  using T = typename Vector::value_type;
  using Diff = typename Vector::difference_type;
  using Class = py::class_<Vector>;

  // Index-based, so a list that changes while it is iterated never leaves the iterator pointing
  // at freed storage.
  struct Iterator {
    // The list's Python object: it keeps the vector alive and is cast back to the vector on each
    // step.
    py::object list;
    std::size_t next = 0;
    // Once the end is reached, the iterator stays exhausted even if the list grows later.
    bool done = false;
  };

  // pybind11 tries overloads of a name in the order they are defined, so extend takes a list of
  // this same class through extend_same before falling back to any iterable.
  static Class bind(py::module_& m, const char* name, const char* doc) {
    bind_iterator();
    Class cl(m, name, doc, py::module_local());
    cl.def(py::init<>());
    cl.def(py::init<const Vector&>(), "Copy constructor");
    cl.def("append", &append, py::arg("x"), "Add an item to the end of the list");
    cl.def(py::init(&from_iterable));
    cl.def("clear", &clear, "Clear the contents");
    cl.def("extend", &extend_same, py::arg("L"), "Extend the list by appending all the items in the given list");
    cl.def("extend", &extend_iterable, py::arg("L"), "Extend the list by appending all the items in the given list");
    cl.def("insert", &insert, py::arg("i"), py::arg("x"), "Insert an item at a given position.");
    cl.def("pop", &pop_last, "Remove and return the last item");
    cl.def("pop", &pop_at, py::arg("i"), "Remove and return the item at index ``i``");
    cl.def("__setitem__", &set_at);
    cl.def("__getitem__", &get_slice, py::arg("s"), "Retrieve list elements using a slice object");
    cl.def("__setitem__", &set_slice, "Assign list elements using a slice object");
    cl.def("__delitem__", &delete_at, "Delete the list elements at index ``i``");
    cl.def("__delitem__", &delete_slice, "Delete list elements using a slice object");
    // reference_internal makes the returned element a view that keeps the list alive.
    cl.def("__getitem__", &get_at, py::return_value_policy::reference_internal);
    cl.def("__iter__", [](Vector& v) { return Iterator{py::cast(&v, py::return_value_policy::reference)}; });
    cl.def("__bool__", [](const Vector& v) { return !v.empty(); }, "Check whether the list is nonempty");
    cl.def("__len__", [](const Vector& v) { return v.size(); });
    // A plain Python list passed where the vector is expected is converted element by element into
    // a new vector.
    py::implicitly_convertible<py::list, Vector>();
    return cl;
  }

 private:
  // Python-style index: with n = 3, -1 becomes 2 and -4 becomes -1, which raises IndexError.
  static std::size_t wrap(Diff i, std::size_t n) {
    if (i < 0) i += static_cast<Diff>(n);
    if (i < 0 || static_cast<std::size_t>(i) >= n) throw py::index_error();
    return static_cast<std::size_t>(i);
  }

  // Growing to `size` elements moves every element when the buffer has to be reallocated.
  static void reserve_for(Vector& v, std::size_t size) {
    if (size > v.capacity()) {
      detach_element_views(v);
      // Growth at least doubles the capacity: with capacity 4, a need for 5 reserves 8, so
      // appending one at a time reallocates rarely.
      v.reserve(std::max(size, 2 * v.capacity()));
    }
  }

  static void append(Vector& v, const T& x) {
    T item = x;  // `x` may be an element of `v`
    reserve_for(v, v.size() + 1);
    v.push_back(std::move(item));
  }

  // Ownership of the new vector passes to pybind11's init; if an item fails to convert, the
  // unique_ptr frees the partial vector.
  static Vector* from_iterable(const py::iterable& items) {
    auto v = std::make_unique<Vector>();
    v->reserve(py::len_hint(items));
    for (py::handle item : items) v->push_back(item.cast<T>());
    return v.release();
  }

  static void clear(Vector& v) {
    detach_element_views(v);
    v.clear();
  }

  // Taking `items` by value makes extend_same copy `other` before `v` grows, so extending [a, b]
  // by itself gives [a, b, a, b].
  static void append_all(Vector& v, Vector items) {
    reserve_for(v, v.size() + items.size());
    for (T& item : items) v.push_back(std::move(item));
  }

  static void extend_same(Vector& v, const Vector& other) { append_all(v, other); }

  // Every item is converted before the list changes, so a failing item leaves it as it was.
  static void extend_iterable(Vector& v, const py::iterable& items) {
    Vector converted;
    converted.reserve(py::len_hint(items));
    for (py::handle item : items) converted.push_back(item.cast<T>());
    append_all(v, std::move(converted));
  }

  // Indices from -size to size are accepted, size appending at the end and -1 inserting before the
  // last element; anything else raises IndexError.
  static void insert(Vector& v, Diff i, const T& x) {
    if (i < 0) i += static_cast<Diff>(v.size());
    if (i < 0 || static_cast<std::size_t>(i) > v.size()) throw py::index_error();
    T item = x;
    // A full vector reallocates and moves every element, so all views detach; otherwise only the
    // elements from `i` on shift, and only their views detach.
    if (v.size() == v.capacity()) {
      reserve_for(v, v.size() + 1);
    } else {
      detach_element_views(v, static_cast<std::size_t>(i));
    }
    v.insert(v.begin() + i, std::move(item));
  }

  static T pop_last(Vector& v) {
    if (v.empty()) throw py::index_error();
    detach_element_views(v, v.size() - 1);
    T item = std::move(v.back());
    v.pop_back();
    return item;
  }

  static T pop_at(Vector& v, Diff i) {
    std::size_t at = wrap(i, v.size());
    // Erasing at `at` shifts every later element down, so views from `at` onward detach.
    detach_element_views(v, at);
    T item = std::move(v[at]);
    v.erase(v.begin() + static_cast<Diff>(at));
    return item;
  }

  // `x` is copied first, since it may be the element being replaced; views into the old value
  // detach before it is overwritten.
  static void set_at(Vector& v, Diff i, const T& x) {
    std::size_t at = wrap(i, v.size());
    T item = x;
    detach_views_inside(v[at]);
    v[at] = std::move(item);
  }

  struct Selection {
    Diff start;
    Diff step;
    Diff count;
  };

  // Unpacking may run Python code (__index__) that changes the list, so the bounds are fitted to
  // its length afterwards.
  static Selection select(const Vector& v, const py::slice& s) {
    // For [::-1] on a list of length 4, the adjusted values are start 3, step -1, count 4.
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(s.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
    Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(v.size()), &start, &stop, step);
    return {start, step, count};
  }

  static Vector* get_slice(const Vector& v, const py::slice& s) {
    Selection at = select(v, s);
    auto result = std::make_unique<Vector>();
    result->reserve(static_cast<std::size_t>(at.count));
    // The k-th selected element sits at start + k * step.
    for (Diff k = 0; k < at.count; ++k) result->push_back(v[static_cast<std::size_t>(at.start + k * at.step)]);
    return result.release();
  }

  static void set_slice(Vector& v, const py::slice& s, const Vector& value) {
    Selection at = select(v, s);
    // The sizes must match even for a step-1 slice, so slice assignment never changes the length.
    if (static_cast<std::size_t>(at.count) != value.size()) {
      throw std::runtime_error("Left and right hand size of slice assignment have different sizes!");
    }
    Vector items = value;  // `value` may be `v` itself
    for (Diff k = 0; k < at.count; ++k) {
      T& target = v[static_cast<std::size_t>(at.start + k * at.step)];
      detach_views_inside(target);
      target = std::move(items[static_cast<std::size_t>(k)]);
    }
  }

  static void delete_at(Vector& v, Diff i) {
    std::size_t at = wrap(i, v.size());
    detach_element_views(v, at);
    v.erase(v.begin() + static_cast<Diff>(at));
  }

  static void delete_slice(Vector& v, const py::slice& s) {
    Selection at = select(v, s);
    if (at.count == 0) return;
    // Positions in ascending order, so that each removal leaves the later ones one place lower.
    if (at.step < 0) {
      // start 5, step -2, count 3 selects 5, 3, 1, which becomes start 1, step 2.
      at.start += (at.count - 1) * at.step;
      at.step = -at.step;
    }
    // Elements before the first removed position never move, so only views from there on detach.
    detach_element_views(v, static_cast<std::size_t>(at.start));
    // One pass: the elements the slice leaves move down over those it removes, then the tail goes.
    std::size_t kept = static_cast<std::size_t>(at.start);
    Diff removed = 0;
    for (std::size_t i = kept; i < v.size(); ++i) {
      // With size 6, start 1, step 2, count 2, positions 1 and 3 are skipped, elements 0, 2, 4, 5
      // end at 0 to 3, and the last two slots are erased.
      if (removed < at.count && static_cast<Diff>(i) == at.start + removed * at.step) {
        ++removed;
        continue;
      }
      if (kept != i) v[kept] = std::move(v[i]);
      ++kept;
    }
    v.erase(v.begin() + static_cast<Diff>(kept), v.end());
  }

  static T& get_at(Vector& v, Diff i) { return v[wrap(i, v.size())]; }

  static void bind_iterator() {
    // Each vector type has its own Iterator type, registered once; an empty scope keeps it out of
    // any module's attributes.
    if (py::detail::get_type_info(typeid(Iterator))) return;
    py::class_<Iterator>(py::handle(), "iterator", py::module_local())
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](Iterator& it) -> py::object {
          // The vector and its size are read again on each step, so elements removed during
          // iteration end it early instead of reading past the end.
          auto& v = it.list.template cast<Vector&>();
          if (it.done || it.next >= v.size()) {
            it.done = true;
            throw py::stop_iteration();
          }
          T& item = v[it.next++];
          // Each yielded element is a view that keeps the list object alive.
          return py::cast(item, py::return_value_policy::reference_internal, it.list);
        });
  }
};

constexpr const char* kChatMessageListDoc =
    "List of ChatMessage. Behaves like a Python list (append / extend / __getitem__ / __setitem__ / "
    "__iter__ / __len__) but writes pass through to the underlying engine's vector live \xE2\x80\x94 so "
    "``params.messages.append(msg)`` mutates ``params``.";

}  // namespace

// The classes are module-local, so other extension modules that bind the same vector types do not
// clash with them.
void bind_live_lists(py::module_& m) {
  LiveList<std::vector<ChatMessage>>::bind(m, "ChatMessageList", kChatMessageListDoc);
  LiveList<std::vector<ChatTool>>::bind(m, "ChatToolList",
                                        "List of ChatTool. Same live-mutation semantics as ChatMessageList.");
  LiveList<std::vector<ToolCall>>::bind(m, "ToolCallList",
                                        "List of ToolCall. Same live-mutation semantics as ChatMessageList.");
  LiveList<std::vector<graph::ChannelWrite>>::bind(
      m, "ChannelWriteList", "List of ChannelWrite. Same live-mutation semantics as ChatMessageList.");
  LiveList<std::vector<graph::Send>>::bind(m, "SendList",
                                           "List of Send. Same live-mutation semantics as ChatMessageList.");
}

}  // namespace quillmar::pybind
