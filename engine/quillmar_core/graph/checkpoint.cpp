/*
 * Gives each new checkpoint an id made by uuid_v7.
 */
#include "quillmar_core/graph/checkpoint.hpp"

#include "quillmar_core/canonical.hpp"

namespace quillmar::graph {

std::string Checkpoint::generate_id() { return uuid_v7(); }

}  // namespace quillmar::graph
