#include "quillmar_core/json.hpp"

#include <memory>
#include <type_traits>

template <>
void quillmar::json::json_value::destroy(nlohmann::detail::value_t t) {
  using nlohmann::detail::value_t;
  auto release = [](auto*& held) {
    using Held = std::remove_reference_t<decltype(*held)>;
    if (held == nullptr) return;
    std::allocator<Held> alloc;
    std::allocator_traits<std::allocator<Held>>::destroy(alloc, held);
    std::allocator_traits<std::allocator<Held>>::deallocate(alloc, held, 1);
    held = nullptr;
  };
  switch (t) {
    case value_t::object: release(object); break;
    case value_t::array: release(array); break;
    case value_t::string: release(string); break;
    case value_t::binary: release(binary); break;
    default: break;
  }
}

namespace quillmar {

const json& json_member(const json& value, std::string_view key) {
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

void json_append_member(json& object, std::string key, json member) {
  if (!object.is_object()) object = json::object();
  object.get_ref<json::object_t&>().append(std::move(key), std::move(member));
}

JsonDepthError::JsonDepthError(std::size_t limit)
    : std::runtime_error("JSON nested too deep: more than " + std::to_string(limit) + " levels") {}

bool json_nesting_within(std::string_view text, std::size_t limit) {
  bool within = true;
  scan_json_structure(text, [&](std::size_t, char, std::size_t depth) { return within = depth <= limit; });
  return within;
}

json parse_json(std::string_view text, bool allow_exceptions, std::size_t max_depth) {
  if (!json_nesting_within(text, max_depth)) throw JsonDepthError(max_depth);
  return json::parse(text.begin(), text.end(), nullptr, allow_exceptions);
}

}  // namespace quillmar
