#include "quillmar_core/tool.hpp"

namespace quillmar {

asio::awaitable<std::string> Tool::execute_async(const json& args) { co_return execute(args); }

}  // namespace quillmar
