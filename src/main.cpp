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

enum class Answer { run, answered, misused };

// Answers --help and --version. Anything else is refused: vorn takes no
// address or file to open, and a mistyped option must not quietly start the
// window (the desktop entry passes no arguments).
Answer answer_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--help" || option == "-h") {
      std::printf(usage.data(), std::string(vorn::build::service_host).c_str());
      return Answer::answered;
    }
    if (option == "--version") {
      std::printf("%s %s\n", std::string(vorn::build::product_name).c_str(), std::string(vorn::build::version).c_str());
      return Answer::answered;
    }
    const bool looks_like_option = option.size() > 1 && option.front() == '-';
    std::fprintf(stderr, looks_like_option ? "vorn: unknown option '%s'\n" : "vorn: unexpected argument '%s'\n",
                 argv[i]);
    std::fprintf(stderr, usage.data(), std::string(vorn::build::service_host).c_str());
    return Answer::misused;
  }
  return Answer::run;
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
  switch (answer_options(argc, argv)) {
    case Answer::answered:
      return 0;
    case Answer::misused:
      return 2;
    case Answer::run:
      break;
  }
  if (auto environment = vorn::shell::prepare_environment(); !environment) {
    std::fprintf(stderr, "%s\n", environment.error().c_str());
    return 1;
  }
  // Before any thread starts: every pending call holds a few descriptors.
  vorn::raise_descriptor_limit();
  // run() ends the process itself once the window is closed.
  auto failure = vorn::shell::run();
  std::fprintf(stderr, "error while running vorn: %s\n", failure ? "the main loop ended unexpectedly" : failure.error().c_str());
  return 1;
}
