#include "shell/navigation.hpp"

#include "build_config.hpp"

namespace vorn::shell {

NavigationVerdict judge_navigation(const Url& url, std::string_view service_host, std::string_view partner_domain) {
  if (url.scheme == "http" || url.scheme == "https") {
    // Exact host text: no port, no trailing-dot folding; the reader has
    // already lower-cased and IDNA-mapped it.
    const std::string host = host_text(url);
    const std::string partner_suffix = "." + std::string(partner_domain);
    if (host == service_host || host == "www." + std::string(service_host) || host == partner_domain ||
        host.ends_with(partner_suffix)) {
      return NavigationVerdict::load;
    }
    return NavigationVerdict::open_externally;
  }
  if (url.scheme == "mailto") return NavigationVerdict::open_externally;
  // The local origin, about:, data:, blob:, file: and the like stay in the
  // window (a page's own downloads start as data:/blob: navigations).
  return NavigationVerdict::load;
}

NavigationVerdict judge_navigation(const Url& url) {
  return judge_navigation(url, build::service_host, build::partner_domain);
}

bool allow_navigation(const Url& url, const std::function<void(const std::string&)>& open_externally) {
  if (judge_navigation(url) == NavigationVerdict::load) return true;
  open_externally(href(url));
  return false;
}

bool allow_navigation(std::string_view address, const std::function<void(const std::string&)>& open_externally) {
  auto url = parse_url(address);
  if (!url) return false;
  return allow_navigation(*url, open_externally);
}

}  // namespace vorn::shell
