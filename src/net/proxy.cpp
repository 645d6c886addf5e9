#include "net/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "net/curl_handles.hpp"
#include "net/gio_handles.hpp"
#include "runtime/runtime.hpp"

namespace vorn {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// --- addresses -------------------------------------------------------------------

struct UrlParts {
  std::string scheme, host, port;
  std::optional<std::string> user, password;
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  curl::Text text(raw);
  return std::string(text.get());
}

std::optional<UrlParts> parse_url(const std::string& address) {
  curl::Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(*scheme);
  parts.host = lower(*host);
  parts.port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  parts.user = url_part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  parts.password = url_part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  return parts;
}

// --- the environment's proxy, as libcurl reads it ------------------------------------

// What the *_proxy variables give for `scheme`, in libcurl's order (plain
// http reads only the lower-case name).
std::string environment_proxy(std::string_view scheme) {
  const auto read = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  std::string value;
  if (scheme == "https") {
    value = read("https_proxy");
    if (value.empty()) value = read("HTTPS_PROXY");
  } else if (scheme == "http") {
    value = read("http_proxy");
  }
  if (value.empty()) value = read("all_proxy");
  if (value.empty()) value = read("ALL_PROXY");
  return value;
}

// A proxy address in one form for comparing: a scheme (http when none is
// given, as libcurl assumes), in lower case, and no trailing slash.
std::string comparable_proxy(std::string_view proxy) {
  while (!proxy.empty() && std::isspace(static_cast<unsigned char>(proxy.back()))) proxy.remove_suffix(1);
  while (!proxy.empty() && proxy.back() == '/') proxy.remove_suffix(1);
  const auto separator = proxy.find("://");
  if (separator == std::string_view::npos) return "http://" + std::string(proxy);
  return lower(proxy.substr(0, separator)) + std::string(proxy.substr(separator));
}

// --- the resolver -------------------------------------------------------------------

// The hosts that GNOME's proxy settings send direct, as NO_PROXY lists them:
// only when that module answers (other modules read other sources) and its
// schema is installed. "*.example.com" becomes ".example.com".
std::string desktop_ignored_hosts(GProxyResolver* resolver) {
  if (std::strcmp(G_OBJECT_TYPE_NAME(resolver), "GProxyResolverGnome") != 0) return {};
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // the process's, not ours to free
  if (source == nullptr) return {};
  gio::Schema schema(g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE));
  if (!schema || !g_settings_schema_has_key(schema.get(), "ignore-hosts")) return {};
  gio::Object<GSettings> settings(g_settings_new_full(schema.get(), nullptr, nullptr));
  if (!settings) return {};
  gio::Strv hosts(g_settings_get_strv(settings.get(), "ignore-hosts"));
  std::string list;
  for (gchar** host = hosts.get(); host && *host; ++host) {
    std::string_view entry(*host);
    if (entry.starts_with("*.")) entry.remove_prefix(1);
    if (entry.empty() || entry.find_first_of(", \t") != std::string_view::npos) continue;
    if (!list.empty()) list += ',';
    list += entry;
  }
  return list;
}

bool usable_scheme(std::string_view scheme) {
  static constexpr std::string_view schemes[] = {"direct", "http", "https", "socks5", "socks4a", "socks4"};
  return std::ranges::find(schemes, scheme) != std::end(schemes);
}

// The first entry of the resolver's answer that libcurl can use, unless it
// is direct or what the environment gives anyway.
DesktopProxy choose(gchar** proxies, std::string_view scheme, GProxyResolver* resolver) {
  for (gchar** entry = proxies; entry && *entry; ++entry) {
    const std::string_view proxy(*entry);
    const auto separator = proxy.find("://");
    if (separator == std::string_view::npos) continue;
    const std::string proxy_scheme = lower(proxy.substr(0, separator));
    if (!usable_scheme(proxy_scheme)) continue;
    if (proxy_scheme == "direct") return {};
    if (comparable_proxy(proxy) == comparable_proxy(environment_proxy(scheme))) return {};
    DesktopProxy chosen;
    chosen.url = proxy_scheme == "socks5" ? "socks5h" + std::string(proxy.substr(separator)) : std::string(proxy);
    chosen.no_proxy = desktop_ignored_hosts(resolver);
    return chosen;
  }
  return {};
}

// One resolver call, shared by every request for its address that comes
// while it runs.
struct Lookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  DesktopProxy answer;
  Clock::time_point started = Clock::now();
  gio::Object<GCancellable> cancellable{g_cancellable_new()};
};

struct KeptAnswer {
  DesktopProxy answer;
  Clock::time_point until;
};

// Answers by "scheme://host:port" and the lookups running. Never destroyed:
// a lookup thread may still finish while the process exits.
struct Answers {
  std::mutex mutex;
  std::map<std::string, KeptAnswer> kept;
  std::map<std::string, std::shared_ptr<Lookup>> running;
};

Answers& answers() {
  static Answers* const instance = new Answers;
  return *instance;
}

std::string answer_key(const UrlParts& parts) { return parts.scheme + "://" + parts.host + ":" + parts.port; }

std::optional<DesktopProxy> kept_answer(const std::string& key) {
  auto& all = answers();
  std::lock_guard lock(all.mutex);
  auto found = all.kept.find(key);
  if (found == all.kept.end()) return std::nullopt;
  if (found->second.until <= Clock::now()) {
    all.kept.erase(found);
    return std::nullopt;
  }
  return found->second.answer;
}

// On the lookup's own thread: the resolver may take its time (a PAC file
// fetched, a D-Bus helper started), and a call that never returns holds up
// only this thread.
void run_lookup(std::shared_ptr<Lookup> lookup, std::string key, std::string url, std::string scheme) {
  GProxyResolver* resolver = g_proxy_resolver_get_default();  // the process's, not ours to free
  GError* raw_error = nullptr;
  gio::Strv proxies(g_proxy_resolver_lookup(resolver, url.c_str(), lookup->cancellable.get(), &raw_error));
  gio::Error error(raw_error);
  DesktopProxy answer = proxies ? choose(proxies.get(), scheme, resolver) : DesktopProxy{};
  auto& all = answers();
  {
    std::lock_guard lock(all.mutex);
    if (proxies) all.kept[key] = KeptAnswer{answer, Clock::now() + proxy_answer_lifetime};
    auto running = all.running.find(key);
    if (running != all.running.end() && running->second == lookup) all.running.erase(running);
  }
  std::lock_guard lock(lookup->mutex);
  lookup->answer = std::move(answer);
  lookup->done = true;
  lookup->finished.notify_all();
}

}  // namespace

void prepare_desktop_proxy() { (void)g_proxy_resolver_get_default(); }

DesktopProxy desktop_proxy_for(const std::string& url, const std::function<bool()>& keep_waiting) {
  const auto parts = parse_url(url);
  if (!parts) return {};
  const std::string key = answer_key(*parts);
  if (auto kept = kept_answer(key)) return *kept;

  std::shared_ptr<Lookup> lookup;
  {
    auto& all = answers();
    std::lock_guard lock(all.mutex);
    auto& running = all.running[key];
    if (!running) {
      auto fresh = std::make_shared<Lookup>();
      if (!fresh->cancellable) {
        all.running.erase(key);
        return {};
      }
      try {
        std::thread(run_lookup, fresh, key, url, parts->scheme).detach();
      } catch (const std::system_error&) {
        all.running.erase(key);
        return {};
      }
      running = std::move(fresh);
    }
    lookup = running;
  }

  std::unique_lock lock(lookup->mutex);
  while (!lookup->done) {
    if (Clock::now() - lookup->started >= proxy_lookup_limit) {
      g_cancellable_cancel(lookup->cancellable.get());
      return {};
    }
    lookup->finished.wait_for(lock, std::chrono::milliseconds(100));
    if (!lookup->done && keep_waiting && !keep_waiting()) return {};
  }
  return lookup->answer;
}

Task<DesktopProxy> desktop_proxy(std::string url) {
  if (const auto parts = parse_url(url)) {
    if (auto kept = kept_answer(answer_key(*parts))) co_return std::move(*kept);
  } else {
    co_return DesktopProxy{};
  }
  auto look = [url] { return desktop_proxy_for(url); };
  auto answer = co_await run_on_own_thread(std::move(look));
  co_return answer ? std::move(*answer) : DesktopProxy{};
}

std::vector<std::pair<std::string, std::string>> with_proxy(std::vector<std::pair<std::string, std::string>> environment,
                                                            const DesktopProxy& proxy) {
  if (proxy.url.empty()) return environment;
  std::erase_if(environment, [](const auto& entry) {
    const std::string name = lower(entry.first);
    return name == "http_proxy" || name == "https_proxy" || name == "all_proxy" || name == "no_proxy";
  });
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    environment.emplace_back(name, proxy.url);
  }
  if (!proxy.no_proxy.empty()) {
    environment.emplace_back("NO_PROXY", proxy.no_proxy);
    environment.emplace_back("no_proxy", proxy.no_proxy);
  }
  return environment;
}

namespace net_detail {

std::optional<CurlProxy> curl_proxy(const DesktopProxy& proxy) {
  if (proxy.url.empty()) return std::nullopt;
  auto parts = parse_url(proxy.url);
  if (!parts) return std::nullopt;
  CurlProxy chosen;
  chosen.url = parts->scheme + "://" + parts->host;
  if (!parts->port.empty()) chosen.url += ":" + parts->port;
  chosen.user = std::move(parts->user);
  chosen.password = std::move(parts->password);
  return chosen;
}

}  // namespace net_detail

}  // namespace vorn
