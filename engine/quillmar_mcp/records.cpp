/*
 * Turns the JSON results of the MCP handshake, tools/list and tools/call into typed records. It
 * checks each member's type as it reads it and throws MCPError naming the result kind and the
 * member when one is wrong. A null member leaves an empty string, stays null or becomes a fallback
 * object; only required text members reject it. The parse_ functions copy their input into each
 * record's raw field, while take_list_tools_page moves each tool out of a result it owns.
 * render_call_tool_result flattens a parsed call result into text.
 */
#include <utility>

#include "quillmar_mcp/errors.hpp"
#include "quillmar_mcp/records.hpp"

namespace quillmar::mcp {

namespace {

// Returns its argument unchanged; any non-object, null included, throws with `what` as the message
// prefix.
const json& require_object(const json& value, const char* what) {
  if (!value.is_object()) throw MCPError(std::string(what) + ": expected a JSON object");
  return value;
}

[[noreturn]] void wrong_type(const char* what, const char* key, const char* expected) {
  throw MCPError(std::string(what) + ": member '" + key + "' must be " + expected);
}

// A null member yields an empty string unless `required`, in which case it throws like any
// non-string value; wrong_type never returns, so control cannot fall off the end.
std::string text_member(const json& object, const char* key, const char* what, bool required = false) {
  const json& member = json_member(object, key);
  if (member.is_string()) return member.get<std::string>();
  if (member.is_null() && !required) return {};
  wrong_type(what, key, "a string");
}

// A member that is an object when present (null when absent).
const json& optional_object(const json& object, const char* key, const char* what) {
  const json& member = json_member(object, key);
  if (!member.is_null() && !member.is_object()) wrong_type(what, key, "an object");
  return member;
}

// A null member returns `fallback`, so callers always get an object back; a present object is
// copied out.
json object_member(const json& object, const char* key, const char* what, json fallback) {
  const json& member = optional_object(object, key, what);
  return member.is_null() ? std::move(fallback) : member;
}

}  // namespace

InitializeResult parse_initialize_result(const json& result) {
  require_object(result, "initialize result");
  InitializeResult out;
  // protocolVersion is the only required member; capabilities and serverInfo default to an empty
  // object, while a missing instructions gives an empty string.
  out.protocol_version = text_member(result, "protocolVersion", "initialize result", true);
  out.capabilities = object_member(result, "capabilities", "initialize result", json::object());
  out.server_info = object_member(result, "serverInfo", "initialize result", json::object());
  out.instructions = text_member(result, "instructions", "initialize result");
  out.raw = result;
  return out;
}

namespace {

// A definition's members, everything but its raw copy.
ToolDefinition read_tool_parts(const json& tool) {
  require_object(tool, "tool definition");
  ToolDefinition out;
  out.name = text_member(tool, "name", "tool definition", true);
  out.title = text_member(tool, "title", "tool definition");
  out.description = text_member(tool, "description", "tool definition");
  out.icons = json_member(tool, "icons");
  // icons may be null or an array; the array's elements are not checked here.
  if (!out.icons.is_null() && !out.icons.is_array()) wrong_type("tool definition", "icons", "an array");
  // Schemas, annotations, execution and _meta stay null when absent rather than defaulting to an
  // empty object as the page's _meta does.
  out.input_schema = optional_object(tool, "inputSchema", "tool definition");
  out.output_schema = optional_object(tool, "outputSchema", "tool definition");
  out.annotations = optional_object(tool, "annotations", "tool definition");
  out.execution = optional_object(tool, "execution", "tool definition");
  out.meta = optional_object(tool, "_meta", "tool definition");
  return out;
}

const json& page_tools(const json& result) {
  require_object(result, "tools/list result");
  const json& tools = json_member(result, "tools");
  if (!tools.is_array()) wrong_type("tools/list result", "tools", "an array");
  return tools;
}

// The page's cursor and metadata.
void read_page_members(const json& result, ListToolsPage& out) {
  // A null cursor leaves next_cursor at its default; any other non-string throws.
  const json& cursor = json_member(result, "nextCursor");
  if (cursor.is_string()) {
    out.next_cursor = cursor.get<std::string>();
  } else if (!cursor.is_null()) {
    wrong_type("tools/list result", "nextCursor", "a string");
  }
  out.meta = object_member(result, "_meta", "tools/list result", json::object());
}

}  // namespace

ToolDefinition parse_tool_definition(const json& tool) {
  ToolDefinition out = read_tool_parts(tool);
  out.raw = tool;
  return out;
}

ListToolsPage parse_list_tools_page(const json& result) {
  ListToolsPage out;
  const json& tools = page_tools(result);
  out.tools.reserve(tools.size());
  for (const json& tool : tools) out.tools.push_back(parse_tool_definition(tool));
  read_page_members(result, out);
  out.raw = result;
  return out;
}

ListToolsPage take_list_tools_page(json result) {
  ListToolsPage out;
  page_tools(result);
  // page_tools has already thrown unless `tools` is present as an array, so dereferencing the find
  // result is valid.
  json& tools = *result.find("tools");
  out.tools.reserve(tools.size());
  for (json& tool : tools) {
    ToolDefinition definition = read_tool_parts(tool);
    // read_tool_parts copied the members out first; only then is the element moved into raw,
    // leaving its slot in `result` emptied.
    definition.raw = std::move(tool);
    out.tools.push_back(std::move(definition));
  }
  read_page_members(result, out);
  return out;
}

CallToolResult parse_call_tool_result(const json& result) {
  require_object(result, "tools/call result");
  CallToolResult out;
  const json& content = json_member(result, "content");
  // Every item must be an object; a null content leaves out.content at its default, and a
  // non-array throws.
  if (content.is_array()) {
    for (const json& item : content) {
      if (!item.is_object()) wrong_type("tools/call result", "content", "an array of objects");
    }
    out.content = content;
  } else if (!content.is_null()) {
    wrong_type("tools/call result", "content", "an array");
  }
  out.structured_content = optional_object(result, "structuredContent", "tools/call result");
  const json& is_error = json_member(result, "isError");
  if (!is_error.is_null() && !is_error.is_boolean()) wrong_type("tools/call result", "isError", "a boolean");
  // A missing isError reads as false.
  out.is_error = is_error.is_boolean() && is_error.get<bool>();
  out.meta = object_member(result, "_meta", "tools/call result", json::object());
  out.raw = result;
  return out;
}

// Items are joined by newlines: a text item with a string `text` contributes that string, any
// other item its compact JSON with invalid UTF-8 replaced, e.g. a text item "a" followed by an
// image item gives "a\n{...}".
std::string render_call_tool_result(const CallToolResult& result) {
  std::string text;
  bool first = true;
  for (const json& item : result.content) {
    if (!first) text += '\n';
    first = false;
    const json& item_text = json_member(item, "text");
    if (json_member(item, "type") == "text" && item_text.is_string()) {
      text += item_text.get_ref<const std::string&>();
    } else {
      text += item.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  // `first` still true means content had no items; structuredContent's JSON is then the text,
  // otherwise the result is empty.
  if (first && !result.structured_content.is_null()) {
    text = result.structured_content.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return text;
}

}  // namespace quillmar::mcp
