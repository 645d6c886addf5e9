#include "shell/window/navigation.hpp"

#include <nlohmann/json.hpp>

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

WindowLoadVerdict judge_window_load(const Url& url, std::string_view service_host, std::string_view partner_domain) {
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "mailto") return WindowLoadVerdict::drop;
  return judge_navigation(url, service_host, partner_domain) == NavigationVerdict::load
             ? WindowLoadVerdict::load
             : WindowLoadVerdict::open_externally;
}

WindowLoadVerdict judge_window_load(const Url& url) {
  return judge_window_load(url, build::service_host, build::partner_domain);
}

namespace {

// A host name as url-filter text: everything but letters, digits and '-'
// escaped.
std::string pattern_text(std::string_view host) {
  std::string text;
  for (char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!plain) text += '\\';
    text += c;
  }
  return text;
}

// Scheme, optional user info, then `host_pattern`, an optional port and the
// path's first slash, which the engine's canonical address always has.
std::string address_pattern(const std::string& host_pattern) {
  return "^https?://([^/?#@]*@)?" + host_pattern + "(:[0-9]+)?/";
}

nlohmann::json top_frame_documents(std::string url_filter, std::string action) {
  return {{"trigger",
           {{"url-filter", std::move(url_filter)},
            {"resource-type", nlohmann::json::array({"document"})},
            {"load-context", nlohmann::json::array({"top-frame"})}}},
          {"action", {{"type", std::move(action)}}}};
}

}  // namespace

std::string top_frame_rules(std::string_view service_host, std::string_view partner_domain) {
  nlohmann::json rules = nlohmann::json::array();
  rules.push_back(top_frame_documents("^https?://", "block"));
  for (const std::string& host_pattern :
       {pattern_text(service_host), pattern_text("www." + std::string(service_host)), pattern_text(partner_domain),
        "([-a-z0-9_]+\\.)+" + pattern_text(partner_domain)}) {
    rules.push_back(top_frame_documents(address_pattern(host_pattern), "ignore-previous-rules"));
  }
  return rules.dump();
}

}  // namespace vorn::shell
