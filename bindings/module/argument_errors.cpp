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

// Wrappers show the original's docstring, signatures included, as their own.
std::string doc_of(const py::object& original) {
  py::object doc = py::getattr(original, "__doc__", py::none());
  return doc.is_none() ? std::string() : std::string(py::str(doc));
}

py::cpp_function method_wrapper(py::handle cls, const std::string& name, py::object original, std::string member,
                                bool assigned, Values values) {
  const std::string doc = doc_of(original);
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

// A constructor wrapper takes `self` the way pybind11's own constructors do; the original then
// builds the instance.
py::cpp_function constructor_wrapper(py::handle cls, py::object original, std::string member, Values values) {
  const std::string doc = doc_of(original);
  py::options options;
  options.disable_function_signatures();
  return py::cpp_function(
      [original, member, values](py::detail::value_and_holder& self, py::args args, py::kwargs kwargs) {
        try {
          original(py::handle(reinterpret_cast<PyObject*>(self.inst)), *args, **kwargs);
        } catch (py::error_already_set& error) {
          rethrow_refusal(error, member, false, values, args, kwargs);
        }
      },
      py::name("__init__"), py::is_method(cls), py::sibling(py::none()), py::detail::is_new_style_constructor(),
      py::doc(doc.c_str()));
}

void wrap_members(py::handle cls, std::initializer_list<const char*> names, Values values) {
  const std::string class_name = py::str(cls.attr("__name__"));
  py::object members = cls.attr("__dict__");  // a mappingproxy
  py::handle property_type = reinterpret_cast<PyObject*>(&PyProperty_Type);
  for (const char* name : names) {
    if (!members.contains(name)) throw std::logic_error(class_name + " has no member " + name);
    py::object member = members[name];
    if (py::isinstance(member, property_type)) {
      py::object setter = member.attr("fset");
      if (setter.is_none()) throw std::logic_error(class_name + "." + name + " has no setter");
      py::object wrapped = method_wrapper(cls, name, setter, "the value assigned to " + class_name + "." + name, true, values);
      py::setattr(cls, name, property_type(member.attr("fget"), wrapped, member.attr("fdel"), member.attr("__doc__")));
    } else if (std::string(name) == "__init__") {
      py::setattr(cls, name, constructor_wrapper(cls, py::getattr(cls, name), class_name + "()", values));
    } else {
      py::setattr(cls, name, method_wrapper(cls, name, py::getattr(cls, name), class_name + "." + name + "()", false, values));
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
