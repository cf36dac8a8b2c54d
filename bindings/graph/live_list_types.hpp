#pragma once
// The engine vectors that Python sees as live list types (bound by the module's start-up). Every
// binding file that passes one of these vectors to or from Python includes this header.
#include <vector>

#include "common.hpp"
#include "quillmar_core/chat.hpp"
#include "quillmar_core/graph/channel_write.hpp"

PYBIND11_MAKE_OPAQUE(std::vector<quillmar::ChatMessage>)
PYBIND11_MAKE_OPAQUE(std::vector<quillmar::graph::ChannelWrite>)
PYBIND11_MAKE_OPAQUE(std::vector<quillmar::graph::Send>)
