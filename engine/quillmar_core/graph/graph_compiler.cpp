#include "quillmar_core/graph/graph_compiler.hpp"

#include <stdexcept>

namespace quillmar::graph {

CompiledGraph GraphCompiler::compile(const json&, const NodeContext&) {
  throw std::runtime_error("GraphCompiler::compile is not available yet");
}

json GraphCompiler::upgrade_to_latest(const json& definition) { return definition; }

}  // namespace quillmar::graph
