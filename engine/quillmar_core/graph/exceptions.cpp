/*
 * Constructors of the graph's two exception types: each builds its what() text from its arguments,
 * then stores them.
 */
#include <exception>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/node_execution_error.hpp"
#include "quillmar_core/graph/node_interrupt.hpp"

namespace quillmar::graph {

// The base message is built before any member is set, so node_name is still whole when quoted. The
// noun follows the count: 1 gives "failed after 1 attempt: " and 3 gives "failed after 3 attempts:
// ", followed by the cause's text.
NodeExecutionError::NodeExecutionError(std::string node_name, int attempts, std::exception_ptr cause)
    : std::runtime_error("node " + quote_text(node_name) + " failed after " + std::to_string(attempts) +
                         (attempts == 1 ? " attempt: " : " attempts: ") + exception_text(cause)),
      node_name_(std::move(node_name)),
      attempts_(attempts),
      cause_(std::move(cause)) {}

NodeInterrupt::NodeInterrupt(const std::string& reason, json value, Source source)
    : std::runtime_error(reason.empty() ? "node interrupt" : "node interrupt: " + reason),
      reason_(reason),
      value_(std::move(value)),
      source_(source) {}

NodeInterrupt::NodeInterrupt(const std::string& reason, json value, Source source, json detail)
    : NodeInterrupt(reason, std::move(value), source) {
  // A delegating constructor may set no other member, so detail_ is assigned in the body.
  detail_ = std::move(detail);
}

}  // namespace quillmar::graph
