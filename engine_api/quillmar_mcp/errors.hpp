#pragma once
// The one exception type of the MCP client: protocol, transport and JSON-RPC failures.
#include <stdexcept>
#include <string>

namespace quillmar::mcp {

class MCPError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quillmar::mcp
