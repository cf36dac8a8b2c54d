#include "argument_errors.hpp"

#include <string>
#include <string_view>

namespace quillmar::pybind {
namespace {

enum class Values { Shown, Hidden };

// Where pybind11's message starts quoting the arguments.
constexpr std::string_view kInvokedWith = "\nInvoked with: ";

std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

bool encodable(py::handle text) {
  if (PyUnicode_AsUTF8AndSize(text.ptr(), nullptr)) return true;
  PyErr_Clear();
  return false;
}

// A text that has no UTF-8 form. With the values hidden, a ValueError names where the text was and
// the position of its first surrogate, without the text itself.
[[noreturn]] void refuse_unencodable(py::handle text, const std::string& where, Values values) {
  if (values == Values::Shown) throw_unencodable(text, where);
  throw py::value_error(where + " holds a lone surrogate at position " + std::to_string(first_surrogate(text)) +
                        ", which cannot be encoded as UTF-8");
}

// A str, or a str item of a list or tuple, that has no UTF-8 form.
void check_encodable(py::handle value, const std::string& where, Values values) {
  if (PyUnicode_Check(value.ptr())) {
    if (!encodable(value)) refuse_unencodable(value, where, values);
    return;
  }
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return;
  py::sequence items = py::reinterpret_borrow<py::sequence>(value);
  for (std::size_t i = 0; i < items.size(); ++i) {
    py::object item = items[i];
    if (PyUnicode_Check(item.ptr()) && !encodable(item))
      refuse_unencodable(item, "item " + std::to_string(i) + " of " + where, values);
  }
}

// Rethrows `error` unchanged unless it is pybind11's refusal of the arguments.
[[noreturn]] void rethrow_refusal(py::error_already_set& error, const std::string& member, bool assigned,
                                  Values values, const py::args& args, const py::kwargs& kwargs) {
  if (!error.matches(PyExc_TypeError)) throw;
  std::string text = py::str(error.value());
  const std::size_t cut = text.find(kInvokedWith);
  if (cut == std::string::npos || text.find("incompatible") == std::string::npos) throw;

  // A property's setter takes one value; `member` already names it.
  for (std::size_t i = 0; i < args.size(); ++i)
    check_encodable(args[i], assigned ? member : "argument " + std::to_string(i + 1) + " of " + member, values);
  for (const auto& [key, value] : kwargs)
    check_encodable(value, "argument '" + std::string(py::str(key)) + "' of " + member, values);
  if (values == Values::Shown) throw;

  text.resize(cut);
  text += "\nInvoked with arguments of types: ";
  std::string listed;
  for (const auto& arg : args) listed += (listed.empty() ? "" : ", ") + type_name(arg);
  for (const auto& [key, value] : kwargs)
    listed += (listed.empty() ? "" : ", ") + std::string(py::str(key)) + ": " + type_name(value);
  text += listed.empty() ? "(none)" : listed;
  // A fresh exception: the refused one, and whatever it was chained to, quote the values.
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw py::error_already_set();
}

// The wrapper shows the original's docstring, signatures included, as its own.
py::cpp_function method_wrapper(py::handle cls, const std::string& name, py::object original, std::string member,
                                bool assigned, Values values) {
  const std::string doc = py::hasattr(original, "__doc__") && !original.attr("__doc__").is_none()
                              ? std::string(py::str(original.attr("__doc__")))
                              : std::string();
  py::options options;
  options.disable_function_signatures();
  return py::cpp_function(
      [original, member, assigned, values](py::object self, py::args args, py::kwargs kwargs) -> py::object {
        try {
          return original(self, *args, **kwargs);
        } catch (py::error_already_set& error) {
          rethrow_refusal(error, member, assigned, values, args, kwargs);
        }
      },
      py::name(name.c_str()), py::is_method(cls), py::sibling(py::none()), py::doc(doc.c_str()));
}

py::cpp_function static_wrapper(const std::string& name, py::object original, std::string member, Values values) {
  const std::string doc = original.attr("__doc__").is_none() ? std::string() : std::string(py::str(original.attr("__doc__")));
  py::options options;
  options.disable_function_signatures();
  return py::cpp_function(
      [original, member, values](py::args args, py::kwargs kwargs) -> py::object {
        try {
          return original(*args, **kwargs);
        } catch (py::error_already_set& error) {
          rethrow_refusal(error, member, false, values, args, kwargs);
        }
      },
      py::name(name.c_str()), py::doc(doc.c_str()));
}

void wrap_members(py::handle cls, std::initializer_list<const char*> names, Values values) {
  const std::string class_name = py::str(cls.attr("__name__"));
  py::object members = cls.attr("__dict__");  // a mappingproxy
  py::handle property_type = reinterpret_cast<PyObject*>(&PyProperty_Type);
  py::handle static_type = reinterpret_cast<PyObject*>(&PyStaticMethod_Type);
  for (const char* name : names) {
    if (!members.contains(name)) throw std::logic_error(class_name + " has no member " + name);
    py::object member = members[name];
    if (py::isinstance(member, property_type)) {
      py::object setter = member.attr("fset");
      if (setter.is_none()) throw std::logic_error(class_name + "." + name + " has no setter");
      py::object wrapped = method_wrapper(cls, name, setter, "the value assigned to " + class_name + "." + name, true, values);
      py::setattr(cls, name, property_type(member.attr("fget"), wrapped, member.attr("fdel"), member.attr("__doc__")));
    } else if (py::isinstance(member, static_type)) {
      py::object original = member.attr("__func__");
      py::setattr(cls, name, static_type(static_wrapper(name, original, class_name + "." + name + "()", values)));
    } else {
      py::object original = py::getattr(cls, name);
      const std::string shown = std::string(name) == "__init__" ? class_name + "()" : class_name + "." + name + "()";
      py::setattr(cls, name, method_wrapper(cls, name, original, shown, false, values));
    }
  }
}

}  // namespace

void hide_argument_values(py::handle cls, std::initializer_list<const char*> names) {
  wrap_members(cls, names, Values::Hidden);
}

void explain_unencodable_arguments(py::handle cls, std::initializer_list<const char*> names) {
  wrap_members(cls, names, Values::Shown);
}

}  // namespace quillmar::pybind
