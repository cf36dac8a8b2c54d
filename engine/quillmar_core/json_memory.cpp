#include "quillmar_core/json_memory.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace quillmar {
namespace {

// What the allocator adds to every block it hands out, about.
constexpr std::size_t kBlockOverhead = 16;
// Strings this short live inside the string object.
constexpr std::size_t kInlineChars = 15;

std::size_t text_heap(std::size_t length) { return length > kInlineChars ? length + 1 + kBlockOverhead : 0; }

std::size_t string_cost(std::size_t length) {
  return sizeof(json::string_t) + kBlockOverhead + text_heap(length);
}

std::size_t vector_heap(std::size_t bytes) { return bytes == 0 ? 0 : bytes + kBlockOverhead; }

// The heap an object's members and index take once it has room for `count` members (see
// JsonObjectMap::reserve): the index holds a power of two of at least 16 slots and twice the count.
std::size_t object_heap_for(std::size_t count) {
  std::size_t bytes = count * sizeof(json::object_t::value_type);
  if (count > json::object_t::kLinearMembers) {
    std::size_t slots = 16;
    while (slots < count * 2) slots *= 2;
    bytes += slots * 2 * sizeof(std::uint32_t);
  }
  return bytes;
}

// Builds the value from parser events, counting each allocation against the budget before making it.
// An object's members are gathered first and moved into its map once it closes: growing the map
// itself would copy every member (its keys are const), values and all.
class BoundedBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  BoundedBuilder(json& root, JsonMemoryBudget& budget) : root_(root), budget_(budget) {
    budget_.spend(sizeof(json));
  }

  bool null() { return place(json(nullptr)); }
  bool boolean(bool value) { return place(json(value)); }
  bool number_integer(number_integer_t value) { return place(json(value)); }
  bool number_unsigned(number_unsigned_t value) { return place(json(value)); }
  bool number_float(number_float_t value, const string_t&) { return place(json(value)); }
  bool string(string_t& value) {
    budget_.spend(string_cost(value.size()));
    return place(json(std::move(value)));
  }
  bool binary(binary_t& value) {
    budget_.spend(sizeof(binary_t) + kBlockOverhead + vector_heap(value.size()));
    return place(json::binary(std::move(value)));
  }
  bool start_object(std::size_t) {
    budget_.spend(sizeof(json::object_t) + kBlockOverhead);
    json* object = slot_for(json::object());
    open_.push_back(Open{object, {}});
    return true;
  }
  bool key(string_t& key) {
    budget_.spend(text_heap(key.size()));
    key_ = std::move(key);
    return true;
  }
  bool end_object() {
    Open& open = open_.back();
    auto& members = open.value->get_ref<json::object_t&>();
    budget_.spend(object_heap_for(open.members.size()));
    members.reserve(open.members.size());
    for (auto& [key, value] : open.members) {
      // A repeated key keeps its first place and takes the later value, as json::parse does.
      auto [at, added] = members.try_emplace(std::move(key), std::move(value));
      if (!added) at->second = std::move(value);
    }
    budget_.release(vector_heap(open.members.capacity() * sizeof(Member)));
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    budget_.spend(sizeof(json::array_t) + kBlockOverhead);
    json* array = slot_for(json::array());
    open_.push_back(Open{array, {}});
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  using Member = std::pair<std::string, json>;
  struct Open {
    json* value;
    std::vector<Member> members;  // of an object, until it closes
  };

  bool place(json value) {
    slot_for(std::move(value));
    return true;
  }

  // Grows `items` as std::vector would, by doubling, once the budget allowed it.
  template <class Item>
  void make_room(std::vector<Item>& items) {
    if (items.size() < items.capacity()) return;
    const std::size_t wanted = items.empty() ? 4 : items.size() * 2;
    budget_.spend(vector_heap(wanted * sizeof(Item)) - vector_heap(items.capacity() * sizeof(Item)));
    items.reserve(wanted);
  }

  // Puts `value` where the parse stands and returns where it now lives.
  json* slot_for(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& open = open_.back();
    if (open.value->is_array()) {
      auto& items = open.value->get_ref<json::array_t&>();
      make_room(items);
      items.push_back(std::move(value));
      return &items.back();
    }
    make_room(open.members);
    open.members.emplace_back(std::move(key_), std::move(value));
    return &open.members.back().second;
  }

  json& root_;
  JsonMemoryBudget& budget_;
  std::vector<Open> open_;  // containers being filled, innermost last
  std::string key_;
};

std::size_t cost_inside(const json& value, std::size_t depth) {
  switch (value.type()) {
    case json::value_t::string: return string_cost(value.get_ref<const json::string_t&>().size());
    case json::value_t::binary: return sizeof(json::binary_t) + kBlockOverhead + vector_heap(value.get_binary().size());
    case json::value_t::array: {
      enter_json_level(depth + 1);
      const auto& items = value.get_ref<const json::array_t&>();
      std::size_t cost = sizeof(json::array_t) + kBlockOverhead + vector_heap(items.capacity() * sizeof(json));
      for (const json& item : items) cost += cost_inside(item, depth + 1);
      return cost;
    }
    case json::value_t::object: {
      enter_json_level(depth + 1);
      const auto& members = value.get_ref<const json::object_t&>();
      std::size_t cost = sizeof(json::object_t) + kBlockOverhead + members.heap_bytes();
      for (const auto& [key, member] : members) cost += text_heap(key.size()) + cost_inside(member, depth + 1);
      return cost;
    }
    default: return 0;
  }
}

}  // namespace

std::size_t reply_memory_limit(std::uint64_t byte_limit) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  if (byte_limit > kMost / kReplyMemoryFactor) return kMost;
  return std::max(static_cast<std::size_t>(byte_limit) * kReplyMemoryFactor, kReplyMemoryFloor);
}

JsonMemoryError::JsonMemoryError(const std::string& source, std::size_t limit)
    : std::runtime_error(source + " sent JSON that would take more than " + std::to_string(limit) +
                         " bytes of memory to hold") {}

json parse_json_within(std::string_view text, JsonMemoryBudget& budget, std::size_t max_depth) {
  if (!json_nesting_within(text, max_depth)) throw JsonDepthError(max_depth);
  json root;
  BoundedBuilder builder(root, budget);
  if (!json::sax_parse(text.begin(), text.end(), &builder)) return json(json::value_t::discarded);
  return root;
}

json parse_reply_json(std::string_view text, std::uint64_t byte_limit, const std::string& source) {
  JsonMemoryBudget budget(reply_memory_limit(byte_limit), source);
  return parse_json_within(text, budget);
}

std::size_t json_memory_cost(const json& value) { return sizeof(json) + cost_inside(value, 0); }

}  // namespace quillmar
