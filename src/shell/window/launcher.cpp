#include "shell/window/launcher.hpp"

#include <gio/gio.h>

namespace vorn::shell {

void open_with_desktop(const std::string& address) {
  // Asynchronous, so a slow desktop service never stalls the window; the
  // outcome is deliberately ignored.
  g_app_info_launch_default_for_uri_async(address.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace vorn::shell
