// The built-in tool set, generated from the build's tool set file. It stands
// alone in this file so that a test build of the program can link the same
// rooms with a tool set of its own (see tests/shell/LoopbackTools.cmake).
#include "tools/tool_set.hpp"

namespace vorn {

std::span<const ToolSpec> pinned_tool_set() {
  // Read by tasks, which may still run while a program exits: never destroyed.
  static const std::vector<ToolSpec>* const tools = new std::vector<ToolSpec>{
#include "tools/pinned_tool_set.inc"
  };
  return *tools;
}

}  // namespace vorn
