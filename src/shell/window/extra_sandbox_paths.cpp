// On its own in this file, so that a test build of the program can link its
// own definition in its place (tests/shell/), as the loopback tool set does.
#include "shell/window/web_sandbox.hpp"

namespace vorn::shell {

std::vector<std::string> extra_writable_sandbox_paths() { return {}; }

}  // namespace vorn::shell
