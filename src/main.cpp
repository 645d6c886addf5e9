// vorn: a desktop window for the service's clip page, with three native
// commands for it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "build_config.hpp"
#include "runtime/descriptor_limit.hpp"
#include "runtime/process.hpp"
#include "shell/shell.hpp"

namespace {

constexpr std::string_view usage =
    "Usage: vorn [--help | --version]\n"
    "\n"
    "Opens the clip page of https://%s/ in a window of its own, with the\n"
    "commands that fetch a section of a YouTube video and upload a clip.\n"
    "A second start brings the running window to the front.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "      --version  show vorn's version and exit\n";

// Answers --help and --version; true when one was answered. Other
// arguments are ignored, as a desktop entry may pass some.
bool answered_option(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::printf(usage.data(), std::string(vorn::build::service_host).c_str());
      return true;
    }
    if (option == "--version") {
      std::printf("%s %s\n", std::string(vorn::build::product_name).c_str(), std::string(vorn::build::version).c_str());
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any thread or child starts: a termination request from
  // here on ends vorn with status 0, and what a tool's launcher leaves
  // behind when it dies comes to vorn, which ends it.
  vorn::shell::note_termination_requests();
  vorn::become_child_subreaper();
#ifdef VORN_MARK_MAIN_START
  // A test build's mark: main has begun.
  if (const char* mark = std::getenv("VORN_MAIN_MARK_FD")) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(std::atoi(mark), &byte, 1);
  }
#endif
  if (auto environment = vorn::shell::prepare_environment(); !environment) {
    std::fprintf(stderr, "%s\n", environment.error().c_str());
    return 1;
  }
  if (answered_option(argc, argv)) return 0;
  // Before any thread starts: every pending call holds a few descriptors.
  vorn::raise_descriptor_limit();
  // run() ends the process itself once the window is closed.
  auto failure = vorn::shell::run();
  std::fprintf(stderr, "error while running vorn: %s\n", failure ? "the main loop ended unexpectedly" : failure.error().c_str());
  return 1;
}
