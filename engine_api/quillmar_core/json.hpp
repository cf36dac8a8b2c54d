#pragma once
// The engine's JSON value and the few helpers every library uses with it.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmar {

// Objects keep insertion order. Lookup is linear: build objects by appending when keys are distinct.
using json = nlohmann::ordered_json;

// The member `key` of an object, or a shared null when it is absent or `value` is not an object.
// Never inserts.
const json& json_member(const json& value, std::string_view key);

// Appends `key: member` to an object without looking for an existing key. The caller guarantees
// that `key` is not present yet.
void json_append_member(json& object, std::string key, json member);

}  // namespace quillmar
