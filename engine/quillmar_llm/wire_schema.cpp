/*
 * Turns a JSON wire schema into request bodies, and vendor replies back into completions. A small
 * path language (parse_path, select, first, first_string) reads values out of replies, set_path
 * writes plain dotted paths into a request, and render fills "$name" templates. build_messages and
 * build_tools write the history and tools into the body that build_request_body assembles.
 * ReplyAssembler collects text, tool calls, stop reason and usage across one reply or many stream
 * events until finish hands them out. load_wire_schema reads and checks the schema, so that a bad
 * schema fails at load rather than at request time.
 */
#include "wire_schema.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <set>
#include <unordered_set>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/json_memory.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_llm/error_body.hpp"
#include "quillmar_llm/http_client.hpp"

namespace quillmar::llm {
namespace {

// ---------------------------------------------------------------------------------------------
// Paths: "a.b.0.c", "*" expands an array, "[key=value]" keeps objects whose member matches.

struct Segment {
  // parse_path sets at most one of key, index and all. A segment with none of them, such as an
  // empty piece between dots or a bare "[type=text]", keeps the node as it is.
  std::string key;   // member name, or empty
  long index = -1;   // array index when >= 0
  bool all = false;  // "*"
  // Both filter members are empty when the segment has no [key=value] filter.
  std::string filter_key;
  std::string filter_value;
};

// Splits on dots outside brackets, so "content.*[type=text].text" gives the key content, then an
// array expansion filtered on type, then the key text.
std::vector<Segment> parse_path(std::string_view path) {
  std::vector<Segment> segments;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = i;
    int depth = 0;
    while (end < path.size() && (depth > 0 || path[end] != '.')) {
      if (path[end] == '[') ++depth;
      if (path[end] == ']') --depth;
      ++end;
    }
    std::string_view text = path.substr(i, end - i);
    Segment segment;
    // A filter is recognised only when the segment ends with ]; the text before [ becomes the
    // segment itself.
    if (auto open = text.find('['); open != std::string_view::npos && text.back() == ']') {
      std::string_view filter = text.substr(open + 1, text.size() - open - 2);
      auto eq = filter.find('=');
      if (eq == std::string_view::npos) throw std::invalid_argument("schema path filter needs key=value");
      segment.filter_key = filter.substr(0, eq);
      segment.filter_value = filter.substr(eq + 1);
      text = text.substr(0, open);
    }
    if (text == "*") {
      segment.all = true;
    } else if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::from_chars(text.data(), text.data() + text.size(), segment.index);
    } else {
      segment.key = text;
    }
    segments.push_back(std::move(segment));
    // Skips the dot, so a path ending in a dot produces no extra segment.
    i = end + 1;
  }
  return segments;
}

// Non-strings compare by their JSON text, so the number 1 matches "1" and true matches "true";
// null never matches.
bool matches_text(const json& value, std::string_view expected) {
  if (value.is_string()) return value.get_ref<const std::string&>() == expected;
  if (value.is_null()) return false;
  return value.dump() == expected;
}

// Walks segment by segment over every node reached so far, dropping members that are absent or
// null. Once nothing remains, nothing is added to out, and an empty path selects the root itself.
void select(const json& root, std::string_view path, std::vector<const json*>& out) {
  std::vector<const json*> current{&root};
  if (path.empty()) {
    out.push_back(&root);
    return;
  }
  std::vector<const json*> next;
  for (const Segment& segment : parse_path(path)) {
    next.clear();
    for (const json* node : current) {
      if (segment.all) {
        if (node->is_array()) {
          for (const json& element : *node) next.push_back(&element);
        }
      } else if (segment.index >= 0) {
        // An index past the end selects nothing, while on an object the digits are looked up as a
        // member name.
        if (node->is_array() && static_cast<std::size_t>(segment.index) < node->size()) {
          next.push_back(&(*node)[static_cast<std::size_t>(segment.index)]);
        } else if (node->is_object()) {
          const json& member = json_member(*node, std::to_string(segment.index));
          if (!member.is_null()) next.push_back(&member);
        }
      } else if (!segment.key.empty()) {
        const json& member = json_member(*node, segment.key);
        if (!member.is_null()) next.push_back(&member);
      } else {
        next.push_back(node);
      }
    }
    // The filter runs on the nodes this segment reached, for example the elements of an expanded
    // array.
    if (!segment.filter_key.empty()) {
      std::erase_if(next, [&](const json* node) {
        return !matches_text(json_member(*node, segment.filter_key), segment.filter_value);
      });
    }
    current.swap(next);
    if (current.empty()) return;
  }
  out.insert(out.end(), current.begin(), current.end());
}

// With a list of paths, the first path that reaches a non-null value wins and later paths are not
// tried; returns nullptr when none does.
const json* first(const json& root, const json& paths) {
  std::vector<const json*> found;
  if (paths.is_string()) {
    select(root, paths.get_ref<const std::string&>(), found);
  } else if (paths.is_array()) {
    for (const json& path : paths) {
      if (!path.is_string()) continue;
      select(root, path.get_ref<const std::string&>(), found);
      std::erase_if(found, [](const json* v) { return v->is_null(); });
      if (!found.empty()) break;
    }
  }
  for (const json* value : found) {
    if (!value->is_null()) return value;
  }
  return nullptr;
}

// Returns the first non-empty string a path reaches, trying listed paths in order. Numbers and
// other non-strings are skipped, and the result is empty when nothing fits.
std::string first_string(const json& root, const json& paths) {
  std::vector<const json*> found;
  auto try_path = [&](const std::string& path) {
    found.clear();
    select(root, path, found);
    for (const json* v : found) {
      if (v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
    }
    return std::string();
  };
  if (paths.is_string()) return try_path(paths.get<std::string>());
  if (paths.is_array()) {
    for (const json& path : paths) {
      if (!path.is_string()) continue;
      std::string value = try_path(path.get<std::string>());
      if (!value.empty()) return value;
    }
  }
  return {};
}

// Takes dots only, with no index, * or filter. Every node on the way that is not an object is
// replaced by one, so writing "a.b" over a string a discards that string.
void set_path(json& body, std::string_view path, json value) {
  json* node = &body;
  std::size_t start = 0;
  while (true) {
    auto dot = path.find('.', start);
    std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!node->is_object()) *node = json::object();
    if (dot == std::string_view::npos) {
      (*node)[key] = std::move(value);
      return;
    }
    node = &(*node)[key];
    start = dot + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Templates: "$name" is replaced by a variable, "$name?" too but dropped when empty.

using Vars = std::map<std::string, json, std::less<>>;

// Null, "", [] and {} all count as empty for "$name?".
bool is_empty(const json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

// Returns false when the value is to be dropped.
bool render(const json& tmpl, const Vars& vars, json& out) {
  // Only a string that is wholly "$name" or "$name?" is a variable; "$" alone and text such as
  // "cost: $x" are kept as written.
  if (tmpl.is_string()) {
    const std::string& text = tmpl.get_ref<const std::string&>();
    if (text.size() > 1 && text.front() == '$') {
      bool optional = text.back() == '?';
      std::string_view name = std::string_view(text).substr(1, text.size() - 1 - (optional ? 1 : 0));
      auto it = vars.find(name);
      if (it == vars.end()) {
        // An unknown optional variable drops the value, while an unknown required one is a schema
        // error.
        if (optional) return false;
        throw std::invalid_argument("schema template uses an unknown variable: $" + std::string(name));
      }
      // A known optional variable is also dropped when its value is empty, e.g. "$tool_calls?"
      // when tool_calls is null.
      if (optional && is_empty(it->second)) return false;
      out = it->second;
      return true;
    }
    out = tmpl;
    return true;
  }
  if (tmpl.is_object()) {
    out = json::object();
    for (auto it = tmpl.begin(); it != tmpl.end(); ++it) {
      json member;
      // Dropped members are left out of the object instead of being written as null.
      if (render(it.value(), vars, member)) json_append_member(out, it.key(), std::move(member));
    }
    return true;
  }
  if (tmpl.is_array()) {
    out = json::array();
    for (const json& element : tmpl) {
      json rendered;
      // Dropped elements are left out of arrays, so the later elements shift down.
      if (render(element, vars, rendered)) out.push_back(std::move(rendered));
    }
    return true;
  }
  // Numbers, booleans and null copy through unchanged.
  out = tmpl;
  return true;
}

// When the top-level value itself is dropped, the result stays null.
json render(const json& tmpl, const Vars& vars) {
  json out;
  render(tmpl, vars, out);
  return out;
}

// The fallback also covers a member that is present but not a string.
std::string string_member(const json& object, std::string_view key, std::string fallback = {}) {
  const json& member = json_member(object, key);
  return member.is_string() ? member.get<std::string>() : fallback;
}

// The shortest decimal form of a float, so 0.7f goes on the wire as 0.7.
double wire_float(float value) {
  // to_chars gives the shortest text that reads back as the same float, e.g. "0.7" for 0.7f.
  // Reading that text as a double yields 0.7 instead of 0.699999988079071.
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  // Keeps the plain widened value should the text not read back.
  double out = value;
  std::from_chars(text, end, out);
  return out;
}

// Text a model or a tool wrote, read as JSON where it is some. Text nested too deep, or that would take
// more memory than a reply of the default limit may, stays text.
json held_text_json(const std::string& text) {
  // The depth check comes first, so deeply nested text is never handed to the parser.
  if (!json_nesting_within(text, kMaxJsonDepth)) return json(json::value_t::discarded);
  try {
    // The default HTTP body limit serves as the memory budget here.
    return parse_reply_json(text, HttpOptions{}.max_body_bytes, "held text");
  } catch (const JsonMemoryError&) {
    return json(json::value_t::discarded);
  }
}

// A call's arguments as the JSON object vendors take: text that is no JSON object (no JSON, or
// another value: null, an array, a string, a number) goes as {"arguments": text}.
json arguments_json(const std::string& arguments) {
  // Empty text becomes {}, while "[1,2]" or plain prose becomes {"arguments": "[1,2]"} holding the
  // original text.
  if (arguments.empty()) return json::object();
  json parsed = held_text_json(arguments);
  if (!parsed.is_object()) return json{{"arguments", arguments}};
  return parsed;
}

std::string media_type_of(std::string_view url) {
  // Query and fragment are cut off first and the extension is lowercased, so "cat.PNG?s=1" gives
  // image/png; an unknown or missing extension gives image/jpeg.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  auto dot = path.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) {
    for (char c : path.substr(dot + 1)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return "image/jpeg";
}

json render_image(const json& mapping, const std::string& url) {
  const json& data_part = json_member(mapping, "image_data_part");
  // Only data URLs use the image_data_part template, and only when the schema has one; every other
  // URL goes through image_part with a type guessed from its extension.
  if (url.rfind("data:", 0) == 0 && !data_part.is_null()) {
    // data:<media type>;base64,<data>
    auto comma = url.find(',');
    // For "data:image/png;base64,XYZ" the header is "image/png;base64", the media type is
    // image/png and the data is XYZ; with no comma the data is empty.
    std::string header = url.substr(5, comma == std::string::npos ? std::string::npos : comma - 5);
    std::string media_type = header.substr(0, header.find(';'));
    std::string data = comma == std::string::npos ? "" : url.substr(comma + 1);
    return render(data_part, Vars{{"url", url}, {"media_type", media_type}, {"data", data}});
  }
  return render(json_member(mapping, "image_part"), Vars{{"url", url}, {"media_type", media_type_of(url)}});
}

// Writes the history as the schema's message items. System messages are joined with a blank line
// into one text when the schema sets them apart, and tool answers are rendered by tool_result.
// Every other message gets its text part, image parts and rendered calls, placed by
// tool_call.placement: "member" (the default) as $tool_calls, "parts" among the content parts, or
// "items" as separate items after the message. Items may then be merged by role before everything
// is written at the configured paths.
void build_messages(const json& mapping, const std::vector<ChatMessage>& messages, json& body) {
  const json& roles = json_member(mapping, "roles");
  const json& system = json_member(mapping, "system");
  const json& call_spec = json_member(mapping, "tool_call");
  const json& result_spec = json_member(mapping, "tool_result");
  const std::string call_placement = string_member(call_spec, "placement", "member");
  const std::string result_placement = string_member(result_spec, "placement", "message");
  const bool content_string = json_member(mapping, "content_string") == json(true);

  // Filled as messages are walked, so an answer finds only calls made earlier in the history;
  // otherwise it keeps its own tool_name.
  std::map<std::string, std::string> call_names;  // tool call id -> tool name, for results
  std::string system_text;
  bool has_system = false;
  json items = json::array();

  for (const ChatMessage& m : messages) {
    // Without a system mapping, system messages stay in the list and are sent with their role like
    // any other message.
    if (m.role == "system" && !system.is_null()) {
      if (has_system) system_text += "\n\n";
      system_text += m.content;
      has_system = true;
      continue;
    }
    if (m.role == "tool") {
      // The name of the call it answers: vendors without call ids pair answers with calls by name.
      std::string tool_name = m.tool_name;
      if (auto it = call_names.find(m.tool_call_id); it != call_names.end()) tool_name = it->second;
      json parsed = held_text_json(m.content);
      // Answer text that is a JSON object goes as it is; anything else is wrapped, e.g. "42"
      // becomes {"output": "42"}, or {"error": "42"} for an error.
      json result_object = parsed.is_object() ? parsed
                                              : json{{m.is_error ? "error" : "output", m.content}};
      Vars vars{{"tool_call_id", m.tool_call_id}, {"tool_name", tool_name}, {"text", m.content},
                {"is_error", m.is_error}, {"result_object", std::move(result_object)}};
      json part = render(json_member(result_spec, "template"), vars);
      // With "parts" placement the answer becomes a message of its own, with role "user" unless
      // the spec names another, the answer as its only part, empty text and null tool_calls.
      if (result_placement == "parts") {
        std::string role = string_member(result_spec, "role", "user");
        json parts = json::array({std::move(part)});
        items.push_back(render(json_member(mapping, "message"),
                               Vars{{"role", role}, {"text", ""}, {"content", parts}, {"parts", parts},
                                    {"tool_calls", nullptr}}));
      } else {
        // Otherwise the rendered answer is itself an item.
        items.push_back(std::move(part));
      }
      continue;
    }
    std::string role = m.role;
    // A role absent from the roles map, or mapped to a non-string, keeps its own name.
    if (const json& mapped = json_member(roles, m.role); mapped.is_string()) role = mapped.get<std::string>();

    json parts = json::array();
    if (!m.content.empty()) {
      const json& assistant_text = json_member(mapping, "assistant_text_part");
      // Assistant text may use its own template; every other role uses text_part.
      const json& text_part = m.role == "assistant" && !assistant_text.is_null()
                                  ? assistant_text
                                  : json_member(mapping, "text_part");
      parts.push_back(render(text_part, Vars{{"text", m.content}}));
    }
    for (const std::string& url : m.image_urls) parts.push_back(render_image(mapping, url));
    json calls = json::array();
    for (const ToolCall& call : m.tool_calls) {
      call_names[call.id] = call.name;
      // Records each call's id-to-name pair for later answers. Empty arguments go as "{}" in
      // $arguments and as {} in $arguments_json.
      calls.push_back(render(json_member(call_spec, "template"),
                             Vars{{"id", call.id}, {"name", call.name},
                                  {"arguments", call.arguments.empty() ? "{}" : call.arguments},
                                  {"arguments_json", arguments_json(call.arguments)}}));
    }
    // In "parts" placement the calls move into the content parts and leave none behind for
    // $tool_calls or separate items.
    if (call_placement == "parts") {
      for (json& call : calls) parts.push_back(std::move(call));
      calls = json::array();
    }
    bool calls_in_parts = call_placement == "parts" && !m.tool_calls.empty();
    // content_string sends the bare text, but only when no image or call part would be lost;
    // otherwise the part array is sent.
    json content = content_string && m.image_urls.empty() && !calls_in_parts ? json(m.content) : parts;
    // An item-placed turn with calls but no text or images sends only its call items, with no
    // empty message before them.
    if (call_placement == "items" && !calls.empty() && m.content.empty() && m.image_urls.empty()) {
      for (json& call : calls) items.push_back(std::move(call));
      continue;
    }
    // $tool_calls is null unless the calls sit in the member, so a "$tool_calls?" template leaves
    // the member out.
    Vars vars{{"role", role}, {"text", m.content}, {"content", std::move(content)}, {"parts", parts},
              {"tool_calls", call_placement == "member" && !calls.empty() ? calls : json(nullptr)}};
    items.push_back(render(json_member(mapping, "message"), vars));
    // Item-placed calls follow the message they belong to.
    if (call_placement == "items") {
      for (json& call : calls) items.push_back(std::move(call));
    }
  }

  // Joins neighbouring items of one role whose part members are both arrays. For example, a user
  // text followed by a user-role tool answer becomes one user item holding both parts. The role
  // and parts keys default to "role" and "content".
  if (const json& merge = json_member(mapping, "merge_consecutive"); merge.is_object()) {
    std::string role_key = string_member(merge, "role", "role");
    std::string parts_key = string_member(merge, "parts", "content");
    json merged = json::array();
    for (json& item : items) {
      if (!merged.empty()) {
        json& last = merged.back();
        const json& last_role = json_member(last, role_key);
        // An item without the role key never merges with the next one.
        if (!last_role.is_null() && last_role == json_member(item, role_key) &&
            json_member(last, parts_key).is_array() && json_member(item, parts_key).is_array()) {
          for (json& part : item[parts_key]) last[parts_key].push_back(std::move(part));
          continue;
        }
      }
      merged.push_back(std::move(item));
    }
    items = std::move(merged);
  }

  // System text is written only when a system message was seen, and its value defaults to the
  // whole text as a string.
  if (has_system) {
    set_path(body, string_member(system, "path", "system"),
             render(json_member(system, "value").is_null() ? json("$text") : json_member(system, "value"),
                    Vars{{"text", system_text}}));
  }
  // By default the items go to the body's "messages" member.
  set_path(body, string_member(mapping, "path", "messages"), std::move(items));
}

void build_tools(const json& mapping, const CompletionParams& params, json& body) {
  // With no tools, or a schema without a tools object, the body is left untouched.
  if (params.tools.empty() || !mapping.is_object()) return;
  json items = json::array();
  for (const ChatTool& tool : params.tools) {
    // A tool with no parameter schema is sent as taking an empty object.
    json parameters = tool.parameters.is_null() ? json{{"type", "object"}, {"properties", json::object()}}
                                                : tool.parameters;
    items.push_back(render(json_member(mapping, "template"),
                           Vars{{"name", tool.name}, {"description", tool.description},
                                {"parameters", std::move(parameters)}}));
  }
  const json& container = json_member(mapping, "container");
  // A container template wraps the list as $items; without one the bare list is written, by
  // default at "tools".
  json value = container.is_null() ? std::move(items) : render(container, Vars{{"items", std::move(items)}});
  set_path(body, string_member(mapping, "path", "tools"), std::move(value));
}

// Reads and checks a schema document, filling defaults so that later code can rely on the
// endpoint, auth and error paths being set.
WireSchema schema_from_json(const json& doc, const std::string& fallback_name) {
  if (!doc.is_object()) throw std::invalid_argument("schema must be a JSON object");
  WireSchema schema;
  schema.name = string_member(doc, "name", fallback_name);
  schema.base_url = string_member(doc, "base_url");
  schema.endpoint = string_member(doc, "endpoint");
  // The endpoint must begin with /, since the client appends it to a base URL whose trailing
  // slashes it trims.
  if (schema.endpoint.empty() || schema.endpoint.front() != '/') {
    throw std::invalid_argument("schema needs an \"endpoint\" path beginning with /");
  }
  // Streaming uses the plain endpoint unless the schema names another.
  schema.stream_endpoint = string_member(doc, "stream_endpoint", schema.endpoint);
  const json& auth = json_member(doc, "auth");
  schema.auth_header = string_member(auth, "header", "Authorization");
  // With no auth object at all, the Authorization header is used with a Bearer prefix; an auth
  // object that names no prefix sends the key bare.
  schema.auth_prefix = string_member(auth, "prefix", auth.is_null() ? "Bearer " : "");
  const json& headers = json_member(doc, "headers");
  if (headers.is_object()) {
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      if (!it.value().is_string()) throw std::invalid_argument("schema header values must be strings");
      // Headers are kept in document order, and a non-string value rejects the schema.
      schema.headers.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  schema.request = json_member(doc, "request");
  schema.response = json_member(doc, "response");
  schema.stream = json_member(doc, "stream");
  schema.error_message = json_member(doc, "error_message");
  // Without error paths, error.message is tried first and then a top-level message.
  if (schema.error_message.is_null()) schema.error_message = json::array({"error.message", "message"});
  schema.websocket = json_member(doc, "websocket");
  if (!schema.request.is_object() || !json_member(schema.request, "messages").is_object() ||
      json_member(json_member(schema.request, "messages"), "message").is_null()) {
    throw std::invalid_argument("schema needs a \"request\" object with a \"messages\" mapping and its \"message\" template");
  }
  if (!schema.response.is_object()) throw std::invalid_argument("schema needs a \"response\" object");
  // Runs the call-id form check now, so a bad call_ids spec fails at load.
  check_call_ids(json_member(schema.request, "messages"));
  return schema;
}

}  // namespace

// A supplied document wins, then a built-in schema of that name, then a file at that path; only
// the file case derives the name from the path.
WireSchema load_wire_schema(const std::string& path, const std::shared_ptr<const json>& document) {
  if (document) return schema_from_json(*document, path);
  if (const char* text = builtin_schema_text(path)) return schema_from_json(json::parse(text), path);
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::invalid_argument("unknown schema (not a built-in name nor a readable file): " + path);
  std::stringstream content;
  content << file.rdbuf();
  json doc = parse_json(content.str(), false);
  if (doc.is_discarded()) throw std::invalid_argument("schema file is not valid JSON: " + path);
  // Takes the text after the last / and before the last dot, so "dir/acme.json" gives "acme"; a
  // path with neither is kept whole.
  std::string stem = path.substr(path.find_last_of('/') + 1);
  stem = stem.substr(0, stem.rfind('.'));
  return schema_from_json(doc, stem);
}

// Writes the body in a fixed order: model, messages (after messages_as_sent), tools, temperature,
// max tokens, routing, then stream members. Later writes win where paths meet.
json build_request_body(const WireSchema& schema, const CompletionParams& params, const std::string& model,
                        bool stream, const json& routing) {
  const json& request = schema.request;
  json body = json::object();
  if (const json& model_path = json_member(request, "model"); model_path.is_string()) {
    set_path(body, model_path.get<std::string>(), model);
  }
  build_messages(json_member(request, "messages"), messages_as_sent(schema, params.messages), body);
  build_tools(json_member(request, "tools"), params, body);
  if (const json& path = json_member(request, "temperature"); path.is_string()) {
    set_path(body, path.get<std::string>(), wire_float(params.temperature));
  }
  const json& max_tokens = json_member(request, "max_tokens");
  // max_tokens may be either a path string or an object with a path and a default.
  std::string max_path = max_tokens.is_string() ? max_tokens.get<std::string>() : string_member(max_tokens, "path");
  if (!max_path.empty()) {
    // A negative max_tokens means none was asked for: the schema's default is sent if it has one,
    // otherwise nothing is sent.
    if (params.max_tokens >= 0) {
      set_path(body, max_path, params.max_tokens);
    } else if (const json& fallback = json_member(max_tokens, "default"); !fallback.is_null()) {
      set_path(body, max_path, fallback);
    }
  }
  // Routing is sent only when the schema names a path and a value is set.
  if (const json& path = json_member(request, "provider_routing"); path.is_string() && !routing.is_null()) {
    set_path(body, path.get<std::string>(), routing);
  }
  if (stream) {
    const json& members = json_member(request, "stream");
    if (members.is_object()) {
      // Stream members are top-level names copied over anything already there, not paths.
      for (auto it = members.begin(); it != members.end(); ++it) body[it.key()] = it.value();
    }
  }
  return body;
}

std::string endpoint_path(const WireSchema& schema, const std::string& model, bool stream) {
  std::string path = stream ? schema.stream_endpoint : schema.endpoint;
  // Every {model} is replaced by the percent-encoded model. The search resumes after the inserted
  // text, so the encoded output is not searched again.
  for (auto at = path.find("{model}"); at != std::string::npos; at = path.find("{model}", at)) {
    std::string encoded = percent_encode(model);
    path.replace(at, 7, encoded);
    at += encoded.size();
  }
  return path;
}

std::string error_message_of(const WireSchema& schema, std::string_view body, std::string_view secret) {
  json doc = error_body_document(body);
  std::string message;
  if (!doc.is_discarded()) {
    // An array body is read by its first element, which is copied first because doc[0] refers into
    // doc.
    if (doc.is_array() && !doc.empty()) doc = json(doc[0]);
    message = first_string(doc, schema.error_message);
    // Falls back to the error member's own message when the schema's paths find none.
    if (message.empty()) message = error_member_message(json_member(doc, "error"));
  }
  // With no message found, the whole body is used; the secret is removed either way and trailing
  // whitespace is trimmed.
  std::string text = outside_error_text(message.empty() ? body : std::string_view(message), {secret});
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The text is whatever the reply's error path held, so the key is taken out before it leaves.
std::runtime_error ReplyError::redacted(std::string_view secret) const {
  return std::runtime_error(schema_name_ + " stream error: " + outside_error_text(text_, {secret}));
}

// ---------------------------------------------------------------------------------------------
// ReplyAssembler

void ReplyAssembler::reply(const json& document) { apply(schema_.response, document, nullptr); }

// Applies every rule whose when conditions all hold, not just the first, so one event can feed
// text and tool calls through separate rules. "$event" compares the SSE event name. Any other key
// is a path where at least one match must equal the value exactly as JSON, so 1 and "1" differ
// here. A rule without when matches every event.
void ReplyAssembler::event(std::string_view name, const json& data, const ChunkCallback* on_text) {
  const json& rules = json_member(schema_.stream, "rules");
  // A schema without stream rules assembles nothing from events.
  if (!rules.is_array()) return;
  for (const json& rule : rules) {
    const json& when = json_member(rule, "when");
    bool matched = true;
    if (when.is_object()) {
      for (auto it = when.begin(); it != when.end() && matched; ++it) {
        if (it.key() == "$event") {
          matched = it.value().is_string() && it.value().get_ref<const std::string&>() == name;
          continue;
        }
        std::vector<const json*> found;
        select(data, it.key(), found);
        matched = std::any_of(found.begin(), found.end(), [&](const json* v) { return *v == it.value(); });
      }
    }
    if (matched) apply(rule, data, on_text);
  }
}

void ReplyAssembler::apply(const json& extractor, const json& document, const ChunkCallback* on_text) {
  // An error path that finds a value throws before any text or call from this document is taken; a
  // non-string value is thrown as its JSON text.
  if (const json& error = json_member(extractor, "error"); !error.is_null()) {
    if (const json* found = first(document, error)) {
      throw ReplyError(schema_.name, found->is_string() ? found->get<std::string>() : found->dump());
    }
  }
  if (const json& text_paths = json_member(extractor, "text"); !text_paths.is_null()) {
    // Text from every listed path, and from every match of each path, is joined in order into one
    // piece per document, which the callback then receives once.
    std::string piece;
    std::vector<const json*> found;
    auto collect = [&](const json& path) {
      if (!path.is_string()) return;
      found.clear();
      select(document, path.get_ref<const std::string&>(), found);
      for (const json* v : found) {
        if (v->is_string()) piece += v->get_ref<const std::string&>();
      }
    };
    if (text_paths.is_array()) {
      for (const json& path : text_paths) collect(path);
    } else {
      collect(text_paths);
    }
    if (!piece.empty()) {
      text_ += piece;
      if (on_text && *on_text) (*on_text)(piece);
    }
  }
  if (const json& spec = json_member(extractor, "tool_calls"); !spec.is_null()) {
    // A list applies each call spec in turn to the same document.
    if (spec.is_array()) {
      for (const json& one : spec) tool_calls(one, document);
    } else {
      tool_calls(spec, document);
    }
  }
  if (const json& path = json_member(extractor, "stop_reason"); !path.is_null()) {
    // A later non-empty reason replaces an earlier one; an empty finding leaves it as it was.
    std::string reason = first_string(document, path);
    if (!reason.empty()) stop_reason_ = std::move(reason);
  }
  if (const json& usage = json_member(extractor, "usage"); usage.is_object()) {
    // usage_ holds prompt, completion and total tokens in that order. Each number found overwrites
    // the previous one, so the last document that reports a count wins.
    static const char* const names[3] = {"prompt_tokens", "completion_tokens", "total_tokens"};
    for (int i = 0; i < 3; ++i) {
      const json& path = json_member(usage, names[i]);
      if (path.is_null()) continue;
      if (const json* value = first(document, path); value && value->is_number()) {
        usage_[i] = value->get<int>();
      }
    }
  }
}

void ReplyAssembler::tool_calls(const json& spec, const json& document) {
  std::vector<const json*> items;
  // Matches of the each path are calls or call fragments; matches that are not objects are
  // skipped.
  select(document, string_member(spec, "each"), items);
  for (const json* item : items) {
    if (!item->is_object()) continue;
    ToolCall* call = nullptr;
    const json& index_path = json_member(spec, "index");
    const json* index = index_path.is_string() ? first(*item, index_path) : nullptr;
    if (index) {
      // Index values are keyed by their JSON text, so fragments with the same index across events
      // build one call, while 0 and "0" stay apart.
      std::string key = index->dump();
      auto [it, inserted] = call_index_.emplace(key, calls_.size());
      if (inserted) calls_.emplace_back();
      call = &calls_[it->second];
    } else {
      // Without an index, every item is a new call.
      call = &calls_.emplace_back();
    }
    // Id and name are set only from non-empty strings, so later fragments that omit them keep the
    // earlier values.
    if (std::string id = first_string(*item, json_member(spec, "id")); !id.empty()) call->id = std::move(id);
    if (std::string name = first_string(*item, json_member(spec, "name")); !name.empty()) call->name = std::move(name);
    if (const json& path = json_member(spec, "arguments"); !path.is_null()) {
      if (const json* arguments = first(*item, path)) {
        // String arguments are appended, building streamed fragments into one text; any other
        // value replaces the arguments with its JSON text.
        if (arguments->is_string()) {
          call->arguments += arguments->get_ref<const std::string&>();
        } else {
          call->arguments = arguments->dump();
        }
      }
    }
  }
}

// Moves the text and the calls out, so a second call sees them emptied.
ChatCompletion ReplyAssembler::finish() {
  ChatCompletion completion;
  completion.message.role = "assistant";
  completion.message.content = std::move(text_);
  // A call without an id (Gemini gives none) gets a random one, call_<32 hex digits>: ids made up
  // for the replies of one thread never repeat.
  auto kept = [](const ToolCall& call) { return !call.name.empty() || !call.arguments.empty(); };
  // Ids already present are reserved first so that made-up ones cannot collide with them; calls
  // with neither a name nor arguments are dropped.
  std::unordered_set<std::string> ids;
  for (const ToolCall& call : calls_) {
    if (kept(call) && !call.id.empty()) ids.insert(call.id);
  }
  for (ToolCall& call : calls_) {
    if (!kept(call)) continue;
    while (call.id.empty()) {
      std::string id = "call_" + uuid_v7();
      // uuid_v7 with its hyphens removed supplies the hex digits, and the loop draws again if an
      // id repeats.
      std::erase(id, '-');
      if (ids.insert(id).second) call.id = std::move(id);
    }
    if (call.arguments.empty()) call.arguments = "{}";
    completion.message.tool_calls.push_back(std::move(call));
  }
  if (!stop_reason_.empty()) completion.stop_reason = stop_reason_;
  // A negative count becomes 0, and a negative total is replaced by the sum, e.g. 12 prompt plus
  // 30 completion tokens gives 42.
  completion.usage.prompt_tokens = std::max(usage_[0], 0);
  completion.usage.completion_tokens = std::max(usage_[1], 0);
  completion.usage.total_tokens = usage_[2] >= 0 ? usage_[2]
                                                 : completion.usage.prompt_tokens + completion.usage.completion_tokens;
  return completion;
}

}  // namespace quillmar::llm
