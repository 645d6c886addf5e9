// The program built for the sandbox tests (vorn-sandbox-test): the product's
// rooms with two definitions of its own in place of theirs. Its web
// processes load their modules from a directory that holds the tests'
// hostile module beside a copy of the bridge's extension, and
// VORN_TEST_WRITABLE_BIND adds one read-write path to their sandbox. The
// shipped program honours neither.
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/bridge/bridge.hpp"
#include "shell/window/web_sandbox.hpp"

namespace vorn::shell {

std::string web_extension_dir() { return VORN_TEST_EXTENSION_DIR; }

std::vector<std::string> extra_writable_sandbox_paths() {
  const char* path = std::getenv("VORN_TEST_WRITABLE_BIND");
  if (!path || !*path) return {};
  return {path};
}

}  // namespace vorn::shell
