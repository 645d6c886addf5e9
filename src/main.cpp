// vorn: a desktop window for the service's clip page, with three native
// commands for it.
#include <cstdio>

#include "runtime/descriptor_limit.hpp"
#include "shell/shell.hpp"

int main() {
  // Before any thread starts: every pending call holds a few descriptors.
  vorn::raise_descriptor_limit();
  if (auto environment = vorn::shell::prepare_environment(); !environment) {
    std::fprintf(stderr, "%s\n", environment.error().c_str());
    return 1;
  }
  // run() ends the process itself once the window is closed.
  auto failure = vorn::shell::run();
  std::fprintf(stderr, "error while running vorn: %s\n", failure ? "the main loop ended unexpectedly" : failure.error().c_str());
  return 1;
}
