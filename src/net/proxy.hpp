// The way out to the network that the desktop sets: what GLib's default proxy
// resolver, the one the web view asks, answers for an address. libcurl and
// the tools read only the *_proxy environment variables, so a proxy set in
// the desktop's network settings (a manual host, a PAC address) reaches
// vorn's own requests and the tools only through here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace vorn {

// A proxy that the desktop gives for an address and the environment
// doesn't. Empty when the resolver answered direct, gave the proxy that the
// environment's variables give for that scheme anyway, failed, or didn't
// answer within proxy_lookup_limit: libcurl and the tools then read the
// environment themselves, as they always did.
struct DesktopProxy {
  // The first entry of the resolver's answer that libcurl can use, as the
  // tools read it: "http://user:password@host:port" (the user information
  // percent-encoded, as GLib gives it), "socks5h://host:port" (GLib's SOCKS5
  // proxies resolve names at the proxy, which "socks5h" says).
  std::string url;
  // The hosts that the desktop's settings send direct, as NO_PROXY lists
  // them; empty when none or when the settings can't be read.
  std::string no_proxy;
};

// A lookup that takes longer counts as unanswered; an answer is kept this
// long for its scheme, host and port.
inline constexpr std::chrono::seconds proxy_lookup_limit{10};
inline constexpr std::chrono::seconds proxy_answer_lifetime{5};

// Sets up GLib's default resolver, blocking. GLib ends the process when it
// can't get a thread or open its settings' files, which a crowd of requests
// may have taken: so vorn sets it up at start, before any command runs, and
// lookups later find it made.
void prepare_desktop_proxy();

// The resolver's answer for `url`, blocking (for transfer threads and threads
// of their own). While the resolver works, `keep_waiting` is asked about ten
// times a second; when it says false, the wait ends with an empty answer.
DesktopProxy desktop_proxy_for(const std::string& url, const std::function<bool()>& keep_waiting = {});

// The same for a task: a kept answer at once, else looked up on a thread of
// its own so that no worker waits.
Task<DesktopProxy> desktop_proxy(std::string url);

// `environment` for a tool that goes out by `proxy`: unchanged when it is
// empty; else every http, https, all and no proxy variable (in either case)
// is replaced by HTTPS_PROXY, HTTP_PROXY and ALL_PROXY set to the proxy, and
// NO_PROXY to its hosts when there are any, each also in lower case, which
// Python reads first and ffmpeg reads alone.
std::vector<std::pair<std::string, std::string>> with_proxy(std::vector<std::pair<std::string, std::string>> environment,
                                                            const DesktopProxy& proxy);

namespace net_detail {

// A desktop proxy as libcurl takes it: the address without credentials, and
// the credentials apart, decoded.
struct CurlProxy {
  std::string url;  // "http://host:port"
  std::optional<std::string> user;
  std::optional<std::string> password;
};
std::optional<CurlProxy> curl_proxy(const DesktopProxy& proxy);

}  // namespace net_detail

}  // namespace vorn
