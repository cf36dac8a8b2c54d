/*
 * Converts Python objects to json values and back, counting open containers per thread so that
 * deep nesting raises RecursionError instead of exhausting the stack. py_to_json goes through
 * convert, which maps None, bool, int, float and str directly, walks dicts, lists and tuples, and
 * turns anything else into its str(). json_to_py builds new Python objects through to_python.
 * Errors travel as py::error_already_set carrying the Python exception, and a str with lone
 * surrogates is reported as a UnicodeEncodeError.
 */
#include <Python.h>

#include <string>

#include "common.hpp"
#include "quillmar_core/thread_pool.hpp"

namespace quillmar::pybind {
namespace {

// Turns the Python error left by a failed C API call into a C++ exception.
[[noreturn]] void throw_python_error() { throw py::error_already_set(); }

// Containers entered by the conversions running on this thread. It is shared by nested
// conversions (a str() or an iteration that converts again), so their sum is bounded too.
thread_local std::size_t open_containers = 0;

// Values from Python are taken in up to kMaxJsonDepth. A value the engine hands out may be an
// accepted value inside the envelopes that carry it (a hook event's data holding a tool call's
// arguments): converted on its own, it may be as deep as kMaxJsonWalkDepth bounds; converted
// inside another conversion (a str() that reads an engine value), the two share kMaxJsonDepth.
std::size_t from_json_limit() { return open_containers == 0 ? kMaxJsonWalkDepth : kMaxJsonDepth; }

// One open container on this thread for as long as it lives: with a limit of 3, three containers
// can nest and the fourth raises RecursionError. The destructor lowers the count even when the
// conversion inside throws.
class Nesting {
 public:
  Nesting(const char* direction, std::size_t limit) {
    if (open_containers >= limit) {
      PyErr_Format(PyExc_RecursionError, "maximum nesting depth exceeded while converting %s JSON", direction);
      throw py::error_already_set();
    }
    ++open_containers;
  }
  ~Nesting() { --open_containers; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;
};

// Accepts str and its subclasses; a str holding lone surrogates has no UTF-8 form, so the failure
// is turned into a UnicodeEncodeError naming `where`.
std::string utf8_of_str(PyObject* text, const char* where) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) throw_unencodable(text, where);
  return std::string(data, static_cast<std::size_t>(size));
}

// Any exception raised by the object's __str__ propagates unchanged.
std::string utf8_of_str_call(PyObject* obj, const char* where) {
  py::object text = py::reinterpret_steal<py::object>(PyObject_Str(obj));
  if (!text) throw_python_error();
  return utf8_of_str(text.ptr(), where);
}

json convert(PyObject* obj);

// Keys keep the dict's iteration order; a key that is not an exact str is converted through str().
json convert_dict(PyObject* dict) {
  Nesting nesting("to", kMaxJsonDepth);
  json result = json::object();
  auto& members = result.get_ref<json::object_t&>();
  members.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
  // Distinct str keys append unchecked; once a key goes through str() two keys may read the same,
  // and the later value takes the place of the earlier one.
  bool may_collide = false;
  Py_ssize_t pos = 0;
  PyObject* key_borrowed = nullptr;
  PyObject* value_borrowed = nullptr;
  while (PyDict_Next(dict, &pos, &key_borrowed, &value_borrowed)) {
    // Owned references, because converting the value may run Python code that drops this entry
    // from the dict.
    py::object key = py::reinterpret_borrow<py::object>(key_borrowed);
    py::object value = py::reinterpret_borrow<py::object>(value_borrowed);
    std::string text = PyUnicode_CheckExact(key.ptr()) ? utf8_of_str(key.ptr(), "a dict key")
                                                       : utf8_of_str_call(key.ptr(), "the str() of a dict key");
    json converted = convert(value.ptr());
    // Once set, the flag stays set for every later key: for {"1": a, 1: b} the int key reads "1"
    // too, so b replaces a.
    may_collide = may_collide || !PyUnicode_CheckExact(key.ptr());
    if (!may_collide) {
      members.append(std::move(text), std::move(converted));
      continue;
    }
    auto [it, inserted] = members.try_emplace(std::move(text), std::move(converted));
    if (!inserted) it->second = std::move(converted);
  }
  return result;
}

// Exact lists and tuples are read by index; subclasses of either go through their iterator, so an
// overridden __iter__ is honoured.
json convert_sequence(PyObject* seq) {
  Nesting nesting("to", kMaxJsonDepth);
  json result = json::array();
  auto& items = result.get_ref<json::array_t&>();
  if (PyList_CheckExact(seq)) {
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(seq)));
    // The size is read on every turn: str() of an element may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
      // The element is held for its own conversion, since the list may drop it meanwhile.
      py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, i));
      items.push_back(convert(item.ptr()));
    }
    return result;
  }
  if (PyTuple_CheckExact(seq)) {
    Py_ssize_t n = PyTuple_GET_SIZE(seq);
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(convert(PyTuple_GET_ITEM(seq, i)));
    return result;
  }
  py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(seq));
  if (!iterator) throw_python_error();
  while (true) {
    // PyIter_Next returns null both at the end and on error; PyErr_Occurred tells them apart.
    py::object item = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()));
    if (!item) {
      if (PyErr_Occurred()) throw_python_error();
      break;
    }
    items.push_back(convert(item.ptr()));
  }
  return result;
}

// bool is tested by exact type before PyLong_Check, because bool is a subclass of int.
json convert(PyObject* obj) {
  if (obj == Py_None) return json();
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &PyBool_Type) return json(obj == Py_True);
  if (PyLong_Check(obj)) {
    int overflow = 0;
    // An int that fits in long long stays exact; a larger one becomes a double (2**64 gives
    // 1.8446744073709552e19), and one too large even for a double fails through throw_cast_error.
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
      // -1 is a valid result, so it means failure only when an error is set.
      if (v == -1 && PyErr_Occurred()) throw_python_error();
      return json(v);
    }
    double d = PyLong_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw_cast_error(obj);
    }
    return json(d);
  }
  if (PyFloat_Check(obj)) return json(PyFloat_AS_DOUBLE(obj));
  if (PyUnicode_Check(obj)) return json(utf8_of_str(obj, "a str value"));
  if (PyDict_Check(obj)) return convert_dict(obj);
  if (PyList_Check(obj) || PyTuple_Check(obj)) return convert_sequence(obj);
  return json(utf8_of_str_call(obj, "the str() of a value"));
}

// Passes through the new object from a C API constructor; on null it throws the pending Python
// error or, without one, a runtime_error naming `what`.
PyObject* checked(PyObject* made, const char* what) {
  if (made) return made;
  if (!PyErr_Occurred()) {
    throw std::runtime_error(std::string("Could not allocate ") + what + " object!");
  }
  throw py::error_already_set();
}

PyObject* to_python(const json& value, std::size_t limit) {
  switch (value.type()) {
    case json::value_t::null: Py_RETURN_NONE;
    case json::value_t::boolean:
      if (value.get<bool>()) Py_RETURN_TRUE;
      Py_RETURN_FALSE;
    case json::value_t::number_integer:
      return checked(PyLong_FromLongLong(value.get<long long>()), "int");
    case json::value_t::number_unsigned:
      return checked(PyLong_FromUnsignedLongLong(value.get<unsigned long long>()), "int");
    case json::value_t::number_float: return checked(PyFloat_FromDouble(value.get<double>()), "float");
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"), "string");
    }
    case json::value_t::array: {
      Nesting nesting("from", limit);
      const auto& items = value.get_ref<const json::array_t&>();
      py::object list = py::reinterpret_steal<py::object>(
          checked(PyList_New(static_cast<Py_ssize_t>(items.size())), "list"));
      Py_ssize_t i = 0;
      // PyList_SET_ITEM takes over the reference to_python returns; if a later element throws, the
      // partly filled list is freed with its remaining slots still null.
      for (const auto& item : items) PyList_SET_ITEM(list.ptr(), i++, to_python(item, limit));
      return list.release().ptr();
    }
    case json::value_t::object: {
      Nesting nesting("from", limit);
      py::object dict = py::reinterpret_steal<py::object>(checked(PyDict_New(), "dict"));
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        py::object k = py::reinterpret_steal<py::object>(
            checked(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "strict"), "string"));
        py::object v = py::reinterpret_steal<py::object>(to_python(member, limit));
        if (PyDict_SetItem(dict.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
      }
      return dict.release().ptr();
    }
    default: Py_RETURN_NONE;
  }
}

}  // namespace

// The count starts from this thread's open conversions, so a call made from inside another
// conversion shares its depth.
json py_to_json(py::handle obj) {
  prepare_thread_locals();  // a Python thread's first C++ exception needs them
  return convert(obj.ptr());
}

py::object json_to_py(const json& value) {
  return py::reinterpret_steal<py::object>(to_python(value, from_json_limit()));
}

void throw_cast_error(py::handle obj) { throw py::cast_error(cast_error_text(obj)); }

Py_ssize_t first_surrogate(py::handle text) {
  const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  for (Py_ssize_t at = 0; at < length; ++at) {
    const Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), at);
    if (c >= 0xD800 && c <= 0xDFFF) return at;
  }
  return length;
}

// Replaces any pending error with a UnicodeEncodeError over one code point at the first surrogate,
// or at 0 when none is found. If building that exception fails, the error from that attempt is
// raised instead.
void throw_unencodable(py::handle text, const std::string& where) {
  PyErr_Clear();
  Py_ssize_t at = first_surrogate(text);
  if (at >= PyUnicode_GetLength(text.ptr())) at = 0;
  const std::string reason = "surrogates not allowed in " + where;
  PyObject* error = PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", "utf-8", text.ptr(), at, at + 1,
                                          reason.c_str());
  if (error) {
    PyErr_SetObject(PyExc_UnicodeEncodeError, error);
    Py_DECREF(error);
  }
  throw py::error_already_set();
}

}  // namespace quillmar::pybind
