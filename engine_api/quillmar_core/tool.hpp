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
};

}  // namespace quillmar
