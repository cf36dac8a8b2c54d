#include <stdexcept>

#include "wire_client.hpp"

namespace quillmar::llm {

asio::awaitable<void> websocket_exchange(const HttpRequest&, const HttpOptions&, const WireSettings&, const json&,
                                         std::function<void(const json&)>) {
  throw std::runtime_error("WebSocket transport is not available");
  co_return;
}

}  // namespace quillmar::llm
