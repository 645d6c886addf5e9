#include "vorn_process.hpp"

#include <unistd.h>

#include <cstdlib>

namespace vorn::test {

pid_t spawn_vorn(const char* program, const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const char* name : {"XDG_DATA_DIRS", "WEBKIT_DISABLE_DMABUF_RENDERER", "DBUS_SESSION_BUS_ADDRESS"})
      ::unsetenv(name);
    for (const auto& [name, value] : changes) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

}  // namespace vorn::test
