#include "shell/window/window_load.hpp"

#include "build_config.hpp"
#include "shell/window/navigation.hpp"
#include "url/url.hpp"

namespace vorn::shell {

std::string start_address() { return "https://" + std::string(build::service_host) + "/clip"; }

bool load_in_window(WebKitWebView* view, std::string_view address) {
  auto url = parse_url(address);
  if (!url || judge_window_load(*url) != WindowLoadVerdict::load) return false;
  // The serialised form, so the engine reads the address that was judged.
  webkit_web_view_load_uri(view, href(*url).c_str());
  return true;
}

}  // namespace vorn::shell
