#pragma once
// The engine's tool interface.
#include <string>

#include <asio/awaitable.hpp>

#include "quillmar_core/chat.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar {

class Tool {
 public:
  virtual ~Tool() = default;
  virtual ChatTool get_definition() = 0;
  virtual std::string execute(const json& args) = 0;
  virtual std::string get_name() = 0;
  // Defaults to running execute on the awaiting thread.
  virtual asio::awaitable<std::string> execute_async(const json& args);
  // What serves the calls: calls share a result only when they have one identity (and one owner,
  // name and arguments). Defaults to the tool object; a wrapper gives what it wraps, an MCP tool
  // its server's session.
  virtual const void* identity() { return this; }
  // Where the tool comes from, for messages that must tell two tools apart ("MCP stdio server
  // 'python3 lookup.py'", "Python tool Lookup").
  virtual std::string source() { return "engine tool"; }
};

}  // namespace quillmar
