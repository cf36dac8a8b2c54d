#include "quillmar_core/json.hpp"

namespace quillmar {

const json& json_member(const json& value, std::string_view key) {
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

void json_append_member(json& object, std::string key, json member) {
  if (!object.is_object()) object = json::object();
  auto& members = object.get_ref<json::object_t&>();
  using Base = std::vector<std::pair<const std::string, json>>;
  static_cast<Base&>(members).emplace_back(std::move(key), std::move(member));
}

}  // namespace quillmar
