// The messages of a request as a wire schema sends them.
#include <algorithm>
#include <bitset>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillmar_core/canonical.hpp"
#include "wire_schema.hpp"

namespace quillmar::llm {
namespace {

// The form of call ids a vendor takes (the message mapping's `call_ids`): the bytes allowed (all
// when `characters` is absent) and the longest length (0: any).
struct CallIdForm {
  std::bitset<256> allowed;
  bool any_character = true;
  std::size_t max_length = 0;

  bool takes(std::string_view id) const {
    if (id.empty() || (max_length > 0 && id.size() > max_length)) return false;
    return any_character ||
           std::all_of(id.begin(), id.end(), [&](char c) { return allowed.test(static_cast<unsigned char>(c)); });
  }
  bool constrained() const { return !any_character || max_length > 0; }
};

CallIdForm call_id_form(const json& mapping) {
  CallIdForm form;
  const json& spec = json_member(mapping, "call_ids");
  if (spec.is_null()) return form;
  if (!spec.is_object()) throw std::invalid_argument("schema \"call_ids\" must be an object");
  if (const json& characters = json_member(spec, "characters"); !characters.is_null()) {
    if (!characters.is_string() || characters.get_ref<const std::string&>().empty())
      throw std::invalid_argument("schema \"call_ids.characters\" must be a non-empty string such as \"a-zA-Z0-9_-\"");
    const std::string& set = characters.get_ref<const std::string&>();
    for (std::size_t i = 0; i < set.size(); ++i) {
      const auto first = static_cast<unsigned char>(set[i]);
      if (i + 2 < set.size() && set[i + 1] == '-') {  // a range such as a-z
        for (unsigned c = first; c <= static_cast<unsigned char>(set[i + 2]); ++c) form.allowed.set(c);
        i += 2;
      } else {
        form.allowed.set(first);
      }
    }
    form.any_character = false;
  }
  if (const json& length = json_member(spec, "max_length"); !length.is_null()) {
    if (!length.is_number_unsigned() || length.get<std::uint64_t>() < 16)
      throw std::invalid_argument("schema \"call_ids.max_length\" must be a whole number of at least 16");
    form.max_length = length.get<std::size_t>();
  }
  return form;
}

// Gives every call id of a request the form its vendor takes: an id that has it stays as it is; any
// other (made by another vendor, or written by a host) is mapped to its allowed bytes (others become
// "_"), cut to fit, and a suffix of its SHA-256 — so the same id maps the same way in a call and in
// its answer, on every turn — and, should that be taken by another id of the request, a count.
class CallIdMap {
 public:
  CallIdMap(const CallIdForm& form, const std::vector<ChatMessage>& messages) : form_(form) {
    if (!form_.constrained()) return;
    for (const auto& message : messages) {
      for (const auto& call : message.tool_calls)
        if (form_.takes(call.id)) taken_.insert(call.id);
      if (message.role == "tool" && form_.takes(message.tool_call_id)) taken_.insert(message.tool_call_id);
    }
  }

  void map(std::string& id) {
    if (!form_.constrained() || form_.takes(id)) return;
    auto [mapped, added] = mapped_.try_emplace(id);
    if (added) mapped->second = fitted(id);
    id = mapped->second;
  }

 private:
  std::string fitted(const std::string& id) {
    const std::string hash = sha256_digest(id).substr(7, 8);  // past "sha256:"
    for (std::size_t count = 1;; ++count) {
      std::string suffix = "_" + hash + (count > 1 ? "_" + std::to_string(count) : std::string());
      std::string kept;
      for (char c : id) {
        if (form_.max_length > 0 && kept.size() + suffix.size() >= form_.max_length) break;
        kept.push_back(form_.any_character || form_.allowed.test(static_cast<unsigned char>(c)) ? c : '_');
      }
      std::string candidate = (kept.empty() ? std::string("call") : kept) + suffix;
      if (taken_.insert(candidate).second) return candidate;
    }
  }

  const CallIdForm& form_;
  std::set<std::string, std::less<>> taken_;
  std::map<std::string, std::string, std::less<>> mapped_;
};

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace

void check_call_ids(const json& mapping) { call_id_form(mapping); }

std::vector<ChatMessage> messages_as_sent(const WireSchema& schema, const std::vector<ChatMessage>& messages) {
  const json& mapping = json_member(schema.request, "messages");
  const bool system_apart = !json_member(mapping, "system").is_null();
  const bool skip_empty = json_member(mapping, "skip_empty") == json(true);
  CallIdForm form = call_id_form(mapping);
  CallIdMap ids(form, messages);

  std::vector<ChatMessage> sent;
  sent.reserve(messages.size() + 1);
  const json& opening = json_member(mapping, "leading_user_text");
  bool opened = !opening.is_string();  // no opening needed, or the first message that needs none was seen
  std::size_t conversation = 0;       // messages other than system messages the schema takes apart
  for (const ChatMessage& message : messages) {
    if (skip_empty && message.role != "tool" && blank(message.content) && message.image_urls.empty() &&
        message.tool_calls.empty())
      continue;
    const bool in_conversation = !(system_apart && message.role == "system");
    if (in_conversation && !opened) {
      opened = true;
      if (message.role != "user") {
        ChatMessage& first = sent.emplace_back();
        first.role = "user";
        first.content = opening.get<std::string>();
        ++conversation;
      }
    }
    ChatMessage& out = sent.emplace_back(message);
    if (skip_empty && out.role != "tool" && blank(out.content)) out.content.clear();
    for (auto& call : out.tool_calls) ids.map(call.id);
    if (out.role == "tool") ids.map(out.tool_call_id);
    if (in_conversation) ++conversation;
  }
  if (conversation == 0)
    throw std::invalid_argument(schema.name + " request: nothing to send: the history holds no message " +
                                std::string(system_apart ? "besides system text " : "") +
                                "that the model can be sent (only empty messages, or tool answers without their calls)");
  return sent;
}

}  // namespace quillmar::llm
